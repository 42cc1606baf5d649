// SPDX-License-Identifier: ISC
// Output that can never end, hold or disturb the program it runs in: writes
// raise no SIGPIPE or SIGXFSZ and never block on a pipe, a socket or a
// terminal, the board's files never take descriptors 0-2, and messages go
// out in one write.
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

// A way to write to a descriptor that is not a regular file without ever
// waiting for its reader.
struct QuietOut {
  int fd;
  // A socket: sent with MSG_DONTWAIT, since it has no description to reopen.
  bool socket;
  // No description of its own could be had: written only when poll says so.
  bool polled;
};

// stderr as a QuietOut, made on first use: a pipe or a terminal gets a
// description of its own that never blocks, leaving the one it shares with
// other programs as it is.
const QuietOut *quietstderr(void);

// Writes data through out in one go, or nothing; a line that would block is
// not written (errno EAGAIN). Returns false with errno set.
bool writenowait(const QuietOut *out, const void *data, size_t size);

// Opens the output file named by path for writing (flags besides O_WRONLY,
// O_CREAT and O_EXCL), creating it with mode when it is missing. It follows
// no symbolic link of another user's (owned by neither this user nor root),
// on any step of the path and in any directory, and writes no existing
// regular file or FIFO of another user's: another user cannot have it
// overwrite a file, root's included. What it opens at the end holds no link
// (but for /proc's, such as /dev/stdout's, which only the kernel follows);
// where the kernel can, a link that appears there meanwhile is not
// followed, and elsewhere an existing file is checked to be the one walked
// to. A FIFO that no one reads is refused rather than waited for, when
// flags hold O_NONBLOCK. Sets *created when it made the file. Prints one line
// on stderr and returns -1 when it refuses or fails.
int openoutput(const char *setting, const char *path, int flags, mode_t mode,
               bool *created);

// Whether a and b describe one file.
bool samefile(const struct stat *a, const struct stat *b);

// Takes fd, just opened for the output file that setting names, and fills
// st: refuses the state file, and the other output file when it is a file
// and not a device, so that no two outputs ever overwrite each other.
// Prints one line on stderr, closes fd and returns -1 when the file cannot
// be used.
int outputfile(int fd, const char *setting, const char *name,
               const struct stat *state, const struct stat *other,
               const char *otherSetting, struct stat *st);

// Sends no more messages to stderr, which is the state file: they would
// land in the board.
void mutestderr(void);

// Prints "simboard: MESSAGE" on stderr, followed by ": strerror(error)" when
// error is not 0, in one write that never waits for the reader.
void complain(int error, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
