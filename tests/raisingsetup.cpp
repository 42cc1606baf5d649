// SPDX-License-Identifier: ISC
// Loaded before the board's library (LD_PRELOAD), it raises the signal
// RAISINGSETUP_SIGNAL names inside wiringPiSetup, as a signal may arrive
// during set-up, and then sets up through the board's own call. With
// RAISINGSETUP_EXIT set, a write of HIGH ends the process by _exit at once,
// as a program does that skips its exit handlers.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" int wiringPiSetup(void) {
  const char *signo = getenv("RAISINGSETUP_SIGNAL");
  if (signo != nullptr)
    raise(static_cast<int>(strtol(signo, nullptr, 10)));
  auto *setup =
      reinterpret_cast<int (*)(void)>(dlsym(RTLD_NEXT, "wiringPiSetup"));
  return setup != nullptr ? setup() : -1;
}

extern "C" void digitalWrite(int pin, int value) {
  auto *write =
      reinterpret_cast<void (*)(int, int)>(dlsym(RTLD_NEXT, "digitalWrite"));
  if (write != nullptr)
    write(pin, value);
  if (getenv("RAISINGSETUP_EXIT") != nullptr && value != 0)
    _exit(1);
}
