// SPDX-License-Identifier: ISC
// Checks the parameter conversion against a reference that reads the whole
// number with arbitrary precision and then clamps it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pinnumber.h"

static bool isdigitchar(char c) {
  return c >= '0' && c <= '9';
}

// Compares two decimal digit strings with no leading zeros.
static int comparedigits(const char *a, size_t aLength, const char *b) {
  size_t bLength = strlen(b);
  if (aLength != bLength)
    return aLength < bLength ? -1 : 1;
  return memcmp(a, b, aLength);
}

static long long reference(const char *text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
    ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+')
    ++text;
  while (*text == '0')
    ++text;
  size_t length = 0;
  while (isdigitchar(text[length]))
    ++length;
  if (negative && comparedigits(text, length, "2147483648") >= 0)
    return -2147483648LL;
  if (!negative && comparedigits(text, length, "2147483647") >= 0)
    return 2147483647LL;
  long long value = 0;
  for (size_t i = 0; i < length; ++i)
    value = value * 10 + (text[i] - '0');
  return negative ? -value : value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';
  if (pinnumber(text) != reference(text))
    abort();
  free(text);
  return 0;
}
