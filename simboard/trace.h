// SPDX-License-Identifier: ISC
// SIMBOARD_TRACE: one line per GPIO call, appended to a file or stderr.
#ifndef SIMBOARD_TRACE_H
#define SIMBOARD_TRACE_H

#include <stddef.h>
#include <sys/stat.h>

// Opens the trace that setting names ("-" is stderr; none means no trace).
// Refuses the state file itself, and another program's waveform. Fills file
// with the trace's identity and sets *open when there is a trace. Prints one
// line on stderr and returns false when the trace cannot be used.
bool traceopen(const char *setting, const struct stat *state, struct stat *file,
               bool *open);

// Takes back a trace that set-up made, when set-up fails after it.
void traceabandon(void);

// Whether lines are being written.
bool tracing(void);

// Appends one whole line, or drops it when the reader has not kept up. The
// first failed write of another kind is told once, and tracing stops there.
void traceput(const char *line, size_t length);

// Tells how many lines were dropped, if any; called once at exit.
void traceclose(void);

#endif
