// SPDX-License-Identifier: ISC
// Feeds arbitrary files to simboard wave: it must draw them or refuse them
// with exit 1, and a drawing has one row per wire and a closing line, and
// no byte of the file's that a terminal would take as a control.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vcddraw.h"

static void check(bool condition) {
  if (!condition)
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = memfd_create("fuzz-vcddraw", MFD_CLOEXEC);
  check(fd >= 0);
  check(write(fd, data, size) == (ssize_t)size);
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char *drawing = nullptr;
  size_t length = 0;
  FILE *out = open_memstream(&drawing, &length);
  check(out != nullptr);
  int status = vcddraw(path, out);
  fclose(out);
  close(fd);
  check(status == 0 || status == 1);
  if (status == 1)
    check(length == 0);
  else
    check(length > 0 && drawing[length - 1] == '\n');
  // Besides newlines and the glyph of a HIGH level, printable ASCII only.
  static const char high[] = "\u203e";
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = (unsigned char)drawing[i];
    if (c >= 0x80) {
      check(length - i >= 3 && memcmp(drawing + i, high, 3) == 0);
      i += 2;
    } else {
      check(c == '\n' || (c >= ' ' && c < 0x7f));
    }
  }
  free(drawing);
  return 0;
}
