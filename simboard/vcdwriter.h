// SPDX-License-Identifier: ISC
// SIMBOARD_VCD: a Value Change Dump of the pins this process touched.
#ifndef SIMBOARD_VCDWRITER_H
#define SIMBOARD_VCDWRITER_H

#include <sys/stat.h>

// Opens the dump named by path; no path means no dump. Refuses the state
// file, the trace (trace is null when there is none), and a file another
// program records or traces to; holds it locked until exit. Prints one line
// on stderr and returns false when the file cannot be written.
bool vcdopen(const char *path, const struct stat *state,
             const struct stat *trace);

// Declares a pin's wire, still at x when nothing was written or read.
void vcdtouch(int pin);

// Records a level seen on a pin. Only a change reads the clock.
void vcdchange(int pin, bool high);

// Gives the last change its length and writes out what is still to write;
// called once at exit.
void vcdclose(void);

#endif
