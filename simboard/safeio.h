// SPDX-License-Identifier: ISC
// Output that can never end or disturb the program it runs in: writes raise
// no SIGPIPE or SIGXFSZ, the board's files never take descriptors 0-2, and
// messages go out in one write.
#ifndef SIMBOARD_SAFEIO_H
#define SIMBOARD_SAFEIO_H

#include <stddef.h>
#include <sys/stat.h>

// Moves fd to a descriptor above 2, closing the old one, so that nothing
// meant for stdin, stdout or stderr reaches the file. Returns -1 on failure.
int abovestdio(int fd);

// Writes all of data. A signal the write would raise (SIGPIPE, SIGXFSZ) is
// taken back, so that a program catching them never sees it; an interrupted
// or would-block write fails. Returns false with errno set.
bool writequietly(int fd, const void *data, size_t size);

// Takes fd, just opened for the output file that setting names, and fills
// st: refuses the file that state describes, so that no output ever lands in
// the board. Prints one line on stderr, closes fd and returns -1 when the
// file cannot be used (fd < 0 included, with errno set by the open).
int outputfile(int fd, const char *setting, const char *name,
               const struct stat *state, struct stat *st);

// Prints "simboard: MESSAGE" on stderr, followed by ": strerror(error)" when
// error is not 0.
void complain(int error, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
