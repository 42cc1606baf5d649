// SPDX-License-Identifier: ISC
// Loaded before the board's library (LD_PRELOAD), it raises the signal
// RAISINGSETUP_SIGNAL names inside wiringPiSetup, as a signal may arrive
// during set-up, and then sets up through the board's own call.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

extern "C" int wiringPiSetup(void) {
  const char *signo = getenv("RAISINGSETUP_SIGNAL");
  if (signo != nullptr)
    raise(static_cast<int>(strtol(signo, nullptr, 10)));
  auto *setup =
      reinterpret_cast<int (*)(void)>(dlsym(RTLD_NEXT, "wiringPiSetup"));
  return setup != nullptr ? setup() : -1;
}
