// SPDX-License-Identifier: ISC
// SIMBOARD_VCD: a Value Change Dump of the pins this process touched.
#ifndef SIMBOARD_WAVEFORM_H
#define SIMBOARD_WAVEFORM_H

#include <sys/stat.h>

// Opens the dump named by path; no path means no dump. Refuses the state
// file itself. Prints one line on stderr and returns false when the file
// cannot be written.
bool waveformopen(const char *path, const struct stat *state);

// Declares a pin's wire, still at x when nothing was written or read.
void waveformtouch(int pin);

// Records a level seen on a pin. Only a change reads the clock.
void waveformchange(int pin, bool high);

// Writes the dump out; called once at exit.
void waveformclose(void);

#endif
