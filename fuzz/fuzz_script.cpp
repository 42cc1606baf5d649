// SPDX-License-Identifier: ISC
// Feeds arbitrary text to the SIMBOARD_INPUT parser: it must accept it with a
// sound table or reject it with its one-line reason.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "script.h"

// Turns each input into a terminated string, parses it into this one static table, reused from run
// to run, and aborts unless the pins' item ranges or the error's position hold up.
static Script script;

static void check(bool condition) {
  if (!condition)
    abort();
}

static void checkrejected(const char *error, size_t length) {
  const char *at = strstr(error, " at character ");
  check(at != nullptr && at != error);
  // The marker is 14 characters long, so the number starts there.
  unsigned long position = strtoul(at + 14, nullptr, 10);
  // Positions count from 1; for "abc", 4 means the end of the text.
  check(position >= 1 && position <= length + 1);
}

static void checkaccepted() {
  bool used[SCRIPT_ITEMS] = {};
  for (int pin = 0; pin < BOARD_PINS; ++pin) {
    int first = script.first[pin];
    int last = script.last[pin];
    check((first < 0) == (last < 0));
    if (first < 0)
      continue;
    check(first <= last && last < SCRIPT_ITEMS);
    for (int item = first; item <= last; ++item) {
      // An item already used means two pins' ranges overlap.
      check(!used[item] && script.items[item].count >= 1);
      used[item] = true;
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  // A zero byte inside the input ends the text earlier.
  text[size] = '\0';
  char error[96] = "";
  if (scriptparse(text, &script, error, sizeof error))
    checkaccepted();
  else
    checkrejected(error, strlen(text));
  free(text);
  return 0;
}
