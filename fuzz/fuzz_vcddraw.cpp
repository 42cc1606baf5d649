// SPDX-License-Identifier: ISC
// Feeds arbitrary files to simboard wave, as text and as SVG: it must draw
// them or refuse them with exit 1, both ways alike. A text drawing has one
// row per wire and a closing line, and no byte of the file's that a terminal
// would take as a control. An SVG drawing is well-formed XML of our own few
// elements, one name per wire, whatever the names hold: no byte of a name
// can open an element, end one, or reach the picture as a control byte. So
// it stays with what LOW means on pin5 described in bytes of the file's, or
// the description refused where no wire is pin5.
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

// Draws the input at path one way; the drawing is malloc'd, or null on a
// refusal.
static int draw(const char *path, bool svg, const VcdLow *low, char **drawing,
                size_t *length) {
  FILE *out = open_memstream(drawing, length);
  check(out != nullptr);
  int status = vcddraw(path, svg, low, low != nullptr ? 1 : 0, out);
  fclose(out);
  check(status == 0 || status == 1);
  if (status == 1)
    check(*length == 0);
  else
    check(*length > 0 && (*drawing)[*length - 1] == '\n');
  return status;
}

static void checktext(const char *drawing, size_t length) {
  // Besides newlines, the glyph of a HIGH level and the micro sign of a
  // time, printable ASCII only.
  static const char high[] = "\u203e";
  static const char micro[] = "\u00b5";
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = (unsigned char)drawing[i];
    if (c >= 0x80 && length - i >= 2 && memcmp(drawing + i, micro, 2) == 0) {
      i += 1;
    } else if (c >= 0x80) {
      check(length - i >= 3 && memcmp(drawing + i, high, 3) == 0);
      i += 2;
    } else {
      check(c == '\n' || (c >= ' ' && c < 0x7f));
    }
  }
}

static bool startswith(const char *at, const char *end, const char *prefix) {
  size_t size = strlen(prefix);
  return (size_t)(end - at) >= size && memcmp(at, prefix, size) == 0;
}

// The references the drawing may hold, in text and attributes alike.
static const char *entity(const char *at, const char *end) {
  static const char *const known[] = {"&amp;",  "&lt;",  "&gt;",
                                      "&quot;", "&#39;", "&#181;"};
  for (const char *name : known)
    if (startswith(at, end, name))
      return at + strlen(name);
  return nullptr;
}

static bool namechar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == ':';
}

// Checks the SVG drawing is well-formed and holds only the elements the
// drawing writes; returns how many <text> elements it holds.
static int checksvg(const char *drawing, size_t length) {
  static const char *const elements[] = {"svg", "title", "desc", "rect",
                                         "g",   "line",  "path", "text"};
  static const char declaration[] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const char *at = drawing;
  const char *end = drawing + length;
  check(startswith(at, end, declaration));
  at += strlen(declaration);
  const char *open[8];
  size_t openLengths[8];
  int depth = 0;
  int roots = 0;
  int texts = 0;
  while (at < end) {
    unsigned char c = (unsigned char)*at;
    check(c == '\n' || (c >= ' ' && c < 0x7f));
    if (c == '&') {
      at = entity(at, end);
      check(at != nullptr);
      continue;
    }
    // Text never holds a bare '>', so never "]]>" either.
    check(c != '>');
    if (c != '<') {
      check(depth > 0 || c == '\n');
      ++at;
      continue;
    }
    bool closing = at + 1 < end && at[1] == '/';
    at += closing ? 2 : 1;
    const char *name = at;
    while (at < end && namechar(*at))
      ++at;
    size_t nameLength = (size_t)(at - name);
    bool known = false;
    for (const char *element : elements)
      known = known || (strlen(element) == nameLength &&
                        memcmp(element, name, nameLength) == 0);
    check(known);
    if (closing) {
      check(depth > 0 && openLengths[depth - 1] == nameLength &&
            memcmp(open[depth - 1], name, nameLength) == 0);
      check(at < end && *at == '>');
      ++at;
      --depth;
      continue;
    }
    if (depth == 0) {
      check(nameLength == 3 && memcmp(name, "svg", 3) == 0);
      ++roots;
    }
    if (nameLength == 4 && memcmp(name, "text", 4) == 0)
      ++texts;
    // Attributes: name="value", the value with no '<' or bare '&'.
    for (;;) {
      check(at < end);
      if (*at == '>' || startswith(at, end, "/>"))
        break;
      check(*at == ' ');
      ++at;
      const char *attribute = at;
      while (at < end && namechar(*at))
        ++at;
      check(at > attribute && startswith(at, end, "=\""));
      at += 2;
      while (at < end && *at != '"') {
        unsigned char v = (unsigned char)*at;
        check(v >= ' ' && v < 0x7f && v != '<');
        if (v == '&') {
          at = entity(at, end);
          check(at != nullptr);
        } else {
          ++at;
        }
      }
      check(at < end);
      ++at;
    }
    if (*at == '>') {
      check(depth < 8);
      open[depth] = name;
      openLengths[depth] = nameLength;
      ++depth;
      ++at;
    } else {
      at += 2;
    }
  }
  check(depth == 0 && roots == 1);
  return texts;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = memfd_create("fuzz-vcddraw", MFD_CLOEXEC);
  check(fd >= 0);
  check(write(fd, data, size) == (ssize_t)size);
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char *text = nullptr;
  size_t textLength = 0;
  int status = draw(path, false, nullptr, &text, &textLength);
  char *svg = nullptr;
  size_t svgLength = 0;
  check(draw(path, true, nullptr, &svg, &svgLength) == status);
  // What LOW means, in the file's first bytes up to a NUL or 64 of them.
  char meaning[65];
  size_t meaningLength = size < 64 ? size : 64;
  memcpy(meaning, data, meaningLength);
  meaning[meaningLength] = '\0';
  const VcdLow low = {"pin5", meaning};
  char *described = nullptr;
  size_t describedLength = 0;
  int lowStatus = draw(path, true, &low, &described, &describedLength);
  check(status == 0 || lowStatus == 1);
  if (lowStatus == 0)
    checksvg(described, describedLength);
  free(described);
  close(fd);
  if (status == 0) {
    checktext(text, textLength);
    int rows = 0;
    for (size_t i = 0; i < textLength; ++i)
      rows += text[i] == '\n' ? 1 : 0;
    // A name per wire, a time per step and the closing note; the text has a
    // row per wire and a closing line.
    int texts = checksvg(svg, svgLength);
    int times = 0;
    for (const char *at = svg; (at = strstr(at, "class=\"time\"")); ++at)
      ++times;
    check(texts == (rows - 1) + times + 1);
  }
  free(text);
  free(svg);
  return 0;
}
