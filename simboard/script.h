// SPDX-License-Identifier: ISC
// SIMBOARD_INPUT: what reads of a pin return, e.g. "6=1*9,0,1;7=0".
#ifndef SIMBOARD_SCRIPT_H
#define SIMBOARD_SCRIPT_H

#include <stddef.h>
#include <stdint.h>

#include "boardstate.h"

// A fixed table: a script never allocates, however long it is.
enum { SCRIPT_ITEMS = 1024 };

struct ScriptItem {
  int value;
  uint32_t count;
};

struct Script {
  ScriptItem items[SCRIPT_ITEMS];
  // Items of pin p are items[first[p]] to items[last[p]]; first[p] < 0 when
  // p has none.
  int16_t first[BOARD_PINS];
  int16_t last[BOARD_PINS];
};

// Parses text into script. On a malformed text, writes a one-line reason to
// error and returns false.
bool scriptparse(const char *text, Script *script, char *error,
                 size_t errorSize);

#endif
