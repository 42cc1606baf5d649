// SPDX-License-Identifier: ISC
#ifndef SIMBOARD_CLOCKNS_H
#define SIMBOARD_CLOCKNS_H

#include <time.h>

// Nanoseconds on the monotonic clock.
static inline long long clockns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

#endif
