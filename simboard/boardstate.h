// SPDX-License-Identifier: ISC
// The simulated board's pins, kept in a small shared file.
#ifndef SIMBOARD_BOARDSTATE_H
#define SIMBOARD_BOARDSTATE_H

#include <stdint.h>
#include <sys/stat.h>

#include "pinmap.h"

enum { BOARD_PINS = 64, BOARD_VERSION = 1 };

// Every field is a word of its own, read and written with single atomic
// accesses, so programs sharing the board never tear a pin.
struct BoardPin {
  int32_t mode;
  int32_t level;
  uint32_t touched;
};

struct BoardState {
  char magic[8];
  uint32_t version;
  uint32_t pinCount;
  BoardPin pins[BOARD_PINS];
};

enum BoardAccess { BOARD_READ, BOARD_WRITE };

// Maps the state file named by SIMBOARD_STATE, or the per-user default.
// BOARD_WRITE creates a board when none is there, and refuses one owned by
// another user or writable by group or others; BOARD_READ only looks, at a
// copy taken now. Fills file with the state file's identity. Prints one
// line on stderr and returns null when the file cannot be used.
BoardState *boardopen(BoardAccess access, struct stat *file);

// What a pin reads when the board powers on or is reset: its pull. Pins
// with no line on a board read LOW.
static inline int32_t boardpoweron(int pin) {
  return pinpulledup(pin) ? 1 : 0;
}

static inline int32_t boardload(const int32_t *word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}

static inline void boardstore(int32_t *word, int32_t value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

static inline void boardtouch(BoardPin *pin) {
  __atomic_store_n(&pin->touched, 1u, __ATOMIC_RELAXED);
}

#endif
