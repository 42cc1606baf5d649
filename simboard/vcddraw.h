// SPDX-License-Identifier: ISC
// simboard wave: a recorded waveform drawn as a timing diagram.
#ifndef SIMBOARD_VCDDRAW_H
#define SIMBOARD_VCDDRAW_H

#include <stdio.h>

// What LOW means on a wire, in the caller's words.
struct VcdLow {
  const char *wire;
  const char *meaning;
};

// Draws the Value Change Dump at path on out, one row per wire and one step
// per timestamp, as text for a terminal or, with svg, as a standalone SVG
// picture with a time axis, described for a screen reader with what the
// caller says LOW means on each wire of lows. Times are in the dump's
// $timescale, labelled in the unit that reads best. Every byte of a name
// outside printable ASCII is shown as \xHH, and in SVG the characters XML
// gives a meaning are escaped. The same dump gives the same bytes. Reads
// only a regular file or a pipe, at most a megabyte, for at most a second.
// Returns 0, or prints one line on stderr, naming the line at fault, and
// returns 1 when the file cannot be read or drawn.
int vcddraw(const char *path, bool svg, const VcdLow *lows, int lowCount,
            FILE *out);

#endif
