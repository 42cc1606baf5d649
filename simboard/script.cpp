// SPDX-License-Identifier: ISC
#include "script.h"

#include <stdio.h>

// Parses the script text in one left-to-right pass, with no allocation. A shared cursor moves
// through pins, values and counts, and items go into one table in text order, so each pin owns one
// contiguous run. The first failure ends the parse and reports the cursor's place, counted from 1;
// the script may then be partly filled.
struct Cursor {
  const char *start;
  const char *at;
  char *error;
  size_t errorSize;
};

static bool fail(Cursor *cursor, const char *what) {
  snprintf(cursor->error, cursor->errorSize, "%s at character %zu", what,
           (size_t)(cursor->at - cursor->start) + 1);
  return false;
}

// A decimal number in [min, max], with an optional '-' when min < 0.
static bool number(Cursor *cursor, long long min, long long max,
                   long long *value, const char *what) {
  bool negative = min < 0 && *cursor->at == '-';
  const char *digits = cursor->at + (negative ? 1 : 0);
  if (*digits < '0' || *digits > '9')
    return fail(cursor, what);
  // Checked after each digit, so a long run of digits is refused before result can overflow. The
  // cursor has not moved yet, so the error points at the number's start.
  long long bound = negative ? -min : max;
  long long result = 0;
  for (; *digits >= '0' && *digits <= '9'; ++digits) {
    result = result * 10 + (*digits - '0');
    if (result > bound)
      return fail(cursor, "number out of range");
  }
  if (!negative && result < min)
    return fail(cursor, what);
  cursor->at = digits;
  *value = negative ? -result : result;
  return true;
}

static bool pinitems(Cursor *cursor, Script *script, int *used) {
  long long pin;
  const char *pinAt = cursor->at;
  if (!number(cursor, 0, BOARD_PINS - 1, &pin, "expected a pin number 0-63"))
    return false;
  if (script->first[pin] >= 0) {
    // Back to the repeated pin: "6=1;6=0" fails at character 5.
    cursor->at = pinAt;
    return fail(cursor, "pin scripted twice");
  }
  if (*cursor->at != '=')
    return fail(cursor, "expected '='");
  ++cursor->at;
  script->first[pin] = (int16_t)*used;
  for (;;) {
    if (*used == SCRIPT_ITEMS)
      return fail(cursor, "too many items");
    long long value;
    long long count = 1;
    if (!number(cursor, INT32_MIN, INT32_MAX, &value, "expected a value"))
      return false;
    if (*cursor->at == '*') {
      ++cursor->at;
      if (!number(cursor, 1, UINT32_MAX, &count,
                  "expected a count of 1 or more"))
        return false;
    }
    script->items[*used] = {(int)value, (uint32_t)count};
    // "6=1*9,0,1;7=0" gives pin 6 items 0 to 2 and pin 7 item 3.
    script->last[pin] = (int16_t)(*used)++;
    if (*cursor->at != ',')
      return true;
    ++cursor->at;
  }
}

bool scriptparse(const char *text, Script *script, char *error,
                 size_t errorSize) {
  // Must come first: pinitems takes a first of 0 or more as a pin already scripted.
  for (int pin = 0; pin < BOARD_PINS; ++pin)
    script->first[pin] = script->last[pin] = -1;
  Cursor cursor = {text, text, error, errorSize};
  if (*text == '\0')
    return true;
  int used = 0;
  for (;;) {
    if (!pinitems(&cursor, script, &used))
      return false;
    if (*cursor.at == '\0')
      return true;
    if (*cursor.at != ';')
      return fail(&cursor, "expected ',' or ';'");
    // Another pin must follow, so a trailing ';' is an error.
    ++cursor.at;
  }
}
