// SPDX-License-Identifier: ISC
// simboard wave: a recorded waveform drawn as a timing diagram.
#ifndef SIMBOARD_WAVE_H
#define SIMBOARD_WAVE_H

#include <stdio.h>

// Draws the Value Change Dump at path on out, one row per wire. Returns 0,
// or prints one line on stderr and returns 1 when the file cannot be read.
int wave(const char *path, FILE *out);

#endif
