// SPDX-License-Identifier: ISC
// simboard: look at and set the simulated board's pins.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "boardstate.h"
#include "pinmap.h"
#include "safeio.h"
#include "vcddraw.h"

// What reached stdout is told when it did not all get there, as on a full
// disk.
static int flushed(int status) {
  int failed = fflush(stdout);
  int error = errno;
  if (failed == 0 && ferror(stdout) == 0)
    return status;
  complain(failed != 0 ? error : EIO, "stdout");
  return 1;
}

static int usage(void) {
  fputs("usage: simboard show [PIN]\n"
        "       simboard set PIN 0|1\n"
        "       simboard reset\n"
        "       simboard wave [--svg [--low WIRE=MEANING]...] FILE.vcd\n",
        stderr);
  return 2;
}

// A pin with its place on a 40-pin board and its pull, to wire the
// turnstile by; a pin with no GPIO line there is marked.
static void showpin(const BoardState *state, int pin) {
  const BoardPin *p = &state->pins[pin];
  int mode = boardload(&p->mode);
  int level = boardload(&p->level);
  if (mode == 0 || mode == 1)
    printf("%d %s", pin, mode == 1 ? "OUTPUT" : "INPUT");
  else
    printf("%d %d", pin, mode);
  printf(" %s", level != 0 ? "HIGH" : "LOW");
  if (!pinhasline(pin)) {
    printf("  no GPIO line on a board\n");
    return;
  }
  if (PIN_PLACES[pin].header == 0)
    printf("  BCM%d  no header pin", PIN_PLACES[pin].bcm);
  else
    printf("  BCM%d  header %d", PIN_PLACES[pin].bcm, PIN_PLACES[pin].header);
  printf("  %s\n", pinpulledup(pin) ? "pull-up" : "pull-down");
}

// Every touched pin; pins with no GPIO line on a board come last.
static void show(const BoardState *state) {
  for (int pin = 0; pin < BOARD_PINS; ++pin)
    if (__atomic_load_n(&state->pins[pin].touched, __ATOMIC_RELAXED) != 0)
      showpin(state, pin);
}

// A pin is 0 to 63 and a level 0 or 1, written plainly: this is a test tool,
// and a typo must not set some other pin.
static bool parsepin(const char *text, int *pin) {
  int value = 0;
  if (text[0] == '\0' || strlen(text) > 2)
    return false;
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9')
      return false;
    value = value * 10 + (*c - '0');
  }
  *pin = value;
  return value < BOARD_PINS;
}

int main(int argc, char **argv) {
  if (argc < 2)
    return usage();
  const char *command = argv[1];
  if (strcmp(command, "wave") == 0) {
    // A lone --svg is a file forgotten, not a file's name.
    bool svg = argc > 2 && strcmp(argv[2], "--svg") == 0;
    int first = svg ? 3 : 2;
    // Each --low WIRE=MEANING says what LOW means on a wire, for the
    // picture's description.
    VcdLow lows[64];
    int lowCount = 0;
    while (svg && first + 2 < argc && strcmp(argv[first], "--low") == 0) {
      char *equals = strchr(argv[first + 1], '=');
      if (equals == nullptr || equals == argv[first + 1] || lowCount == 64)
        return usage();
      *equals = '\0';
      lows[lowCount++] = {argv[first + 1], equals + 1};
      first += 2;
    }
    if (argc != first + 1)
      return usage();
    return flushed(vcddraw(argv[argc - 1], svg, lows, lowCount, stdout));
  }
  bool showing = strcmp(command, "show") == 0;
  bool setting = strcmp(command, "set") == 0;
  if (!(showing && (argc == 2 || argc == 3)) && !(setting && argc == 4) &&
      !(strcmp(command, "reset") == 0 && argc == 2))
    return usage();
  int pin = -1;
  if (argc > 2 && !parsepin(argv[2], &pin)) {
    fprintf(stderr, "simboard: pin must be 0 to %d, not '%s'\n", BOARD_PINS - 1,
            argv[2]);
    return 1;
  }
  bool level = false;
  if (setting) {
    if (strcmp(argv[3], "0") != 0 && strcmp(argv[3], "1") != 0) {
      fprintf(stderr, "simboard: level must be 0 or 1, not '%s'\n", argv[3]);
      return 1;
    }
    level = argv[3][0] == '1';
  }

  // show only reads: it needs no write access and creates no board.
  struct stat file;
  BoardState *state = boardopen(showing ? BOARD_READ : BOARD_WRITE, &file);
  if (state == nullptr)
    return 1;
  if (showing && pin >= 0)
    showpin(state, pin);
  else if (showing)
    show(state);
  else if (setting) {
    boardstore(&state->pins[pin].level, level ? 1 : 0);
    boardtouch(&state->pins[pin]);
  } else
    for (int p = 0; p < BOARD_PINS; ++p) {
      boardstore(&state->pins[p].mode, 0);
      boardstore(&state->pins[p].level, boardpoweron(p));
      __atomic_store_n(&state->pins[p].touched, 0u, __ATOMIC_RELAXED);
    }
  return flushed(0);
}
