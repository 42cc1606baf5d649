// SPDX-License-Identifier: ISC
// SIMBOARD_VCD: a Value Change Dump of the pins this process touched.
#ifndef SIMBOARD_VCDWRITER_H
#define SIMBOARD_VCDWRITER_H

#include <sys/stat.h>

#include "boardstate.h"

// Opens the dump named by path; no path means no dump. Refuses the state
// file, the trace (trace is null when there is none), and a file another
// program records or traces to; holds it locked until exit. known holds each
// pin's level at set-up, 0 or 1, or -1 where the board does not know it.
// Prints one line on stderr and returns false when the file cannot be
// written.
bool vcdopen(const char *path, const struct stat *state,
             const struct stat *trace, const signed char known[BOARD_PINS]);

// Declares a pin's wire, at its level from set-up.
void vcdtouch(int pin);

// Records a level seen on a pin at atNs on the monotonic clock, or, with
// atNs 0, now. Only a change reads the clock.
void vcdchange(int pin, bool high, long long atNs);

// The host ran behindNs behind the board's own time, which the dump says.
void vcdbehind(long long behindNs);

// Gives the last change its length up to now and writes out what is still
// to write; called once at exit.
void vcdclose(void);

#endif
