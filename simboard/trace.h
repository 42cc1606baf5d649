// SPDX-License-Identifier: ISC
// SIMBOARD_TRACE: one line per GPIO call, appended to a file or stderr.
#ifndef SIMBOARD_TRACE_H
#define SIMBOARD_TRACE_H

#include <stddef.h>
#include <sys/stat.h>

// Opens the trace that setting names ("-" is stderr; none means no trace).
// Refuses the state file itself. Prints one line on stderr and returns false
// when the trace cannot be used.
bool traceopen(const char *setting, const struct stat *state);

// Whether lines are being written.
bool tracing(void);

// Appends one whole line. The first failed write is reported once, and
// tracing stops there.
void traceput(const char *line, size_t length);

#endif
