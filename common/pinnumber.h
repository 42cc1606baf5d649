// SPDX-License-Identifier: ISC
// Pin numbers from the command line.
#ifndef PINNUMBER_H
#define PINNUMBER_H

#include <limits.h>
#include <stdlib.h>

// Reads text as atoi does, but saturates to the int range on every host:
// a 64-bit atoi wraps, so "4294967301" would become pin 5.
static inline int pinnumber(const char *text) {
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX)
    return INT_MAX;
  if (value < INT_MIN)
    return INT_MIN;
  return static_cast<int>(value);
}

#endif
