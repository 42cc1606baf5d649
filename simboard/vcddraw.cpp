// SPDX-License-Identifier: ISC
#include "vcddraw.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clockns.h"
#include "safeio.h"

namespace {

// A dump of a few wires and a bounded number of changes: the diagram is
// for a terminal, and the board's dumps hold a few dozen changes and a few
// kilobytes.
enum {
  WIRES = 64,
  STEPS = 64,
  STEP_COLUMNS = 3,
  WORD_MAX = 255,
  SCOPES_MAX = 1023,
  INPUT_MAX = 1 << 20,
  ERROR_MAX = 160,
};
const long long READ_NS_MAX = 1000000000;

struct Wire {
  char id[WORD_MAX + 1];
  // Its name, and its name after its scopes: p.q.a.
  char name[SCOPES_MAX + WORD_MAX + 2];
  char path[SCOPES_MAX + WORD_MAX + 2];
  // Its level before the first timestamp, then at each step: '0', '1',
  // 'x' or 'z'.
  char start;
  char levels[STEPS];
};

struct Diagram {
  Wire wires[WIRES];
  int wireCount;
  int stepCount;
  // The time each step starts at, in units of the timescale.
  unsigned long long times[STEPS];
  // The timescale: femtoseconds as a power of ten, and its unit as a
  // power of 1000 of them.
  int scaleZeros;
  int scaleUnit;
  // The scopes around a $var: "p.q", or empty.
  char scopes[SCOPES_MAX + 1];
};

struct Words {
  const char *begin;
  const char *at;
  const char *end;
  // The line the last word started on.
  int line;
  const char *counted;
};

// What was wrong, and where.
struct Refusal {
  char text[ERROR_MAX];
};

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// The line at, counting newlines from where the count last stood.
void countlines(Words *words, const char *at) {
  for (; words->counted < at; ++words->counted)
    if (*words->counted == '\n')
      ++words->line;
}

bool plain(unsigned char c) {
  return c > ' ' && c < 0x7f;
}

// A word from the file in a message: printable, and at most 32 characters.
void quoted(const char *word, char *out, size_t size) {
  size_t used = 0;
  for (const char *c = word; *c != '\0' && used + 8 < size; ++c) {
    if (c - word == 32) {
      used += (size_t)snprintf(out + used, size - used, "...");
      break;
    }
    if (plain((unsigned char)*c))
      out[used++] = *c;
    else
      used += (size_t)snprintf(out + used, size - used, "\\x%02x",
                               (unsigned char)*c);
  }
  out[used] = '\0';
}

bool refuse(Refusal *refusal, const Words *words, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

bool refuse(Refusal *refusal, const Words *words, const char *format, ...) {
  int length =
      snprintf(refusal->text, sizeof refusal->text, "line %d: ", words->line);
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(refusal->text + length, sizeof refusal->text - (size_t)length,
            format, arguments);
  va_end(arguments);
  return false;
}

// The next word, copied to word; false at the end of the text, or on a word
// too long, refused.
bool nextword(Words *words, char *word, Refusal *refusal) {
  while (words->at < words->end && space(*words->at))
    ++words->at;
  const char *start = words->at;
  countlines(words, start);
  while (words->at < words->end && !space(*words->at))
    ++words->at;
  size_t length = (size_t)(words->at - start);
  word[0] = '\0';
  if (length == 0)
    return false;
  if (length > WORD_MAX)
    return refuse(refusal, words, "a word longer than 255 characters");
  memcpy(word, start, length);
  word[length] = '\0';
  return true;
}

bool isend(const char *word) {
  return strcmp(word, "$end") == 0;
}

// A section's text up to its $end, skipped as text: its words may be of any
// length.
bool skipsection(Words *words, const char *keyword, Refusal *refusal) {
  int line = words->line;
  for (const char *c = words->at; c + 4 <= words->end; ++c)
    if (memcmp(c, "$end", 4) == 0 && (c == words->begin || space(c[-1])) &&
        (c + 4 == words->end || space(c[4]))) {
      words->at = c + 4;
      countlines(words, words->at);
      return true;
    }
  words->line = line;
  char shown[ERROR_MAX];
  quoted(keyword, shown, sizeof shown);
  return refuse(refusal, words, "a %s with no $end", shown);
}

// The words of a section of the definitions up to its $end, which must come
// after at most count of them.
int sectionwords(Words *words, char (*into)[WORD_MAX + 1], int count,
                 const char *keyword, Refusal *refusal) {
  int line = words->line;
  for (int taken = 0; taken <= count; ++taken) {
    char word[WORD_MAX + 1];
    if (!nextword(words, word, refusal)) {
      if (refusal->text[0] == '\0') {
        words->line = line;
        refuse(refusal, words, "a %s with no $end", keyword);
      }
      return -1;
    }
    if (isend(word))
      return taken;
    if (taken == count) {
      char shown[ERROR_MAX];
      quoted(word, shown, sizeof shown);
      refuse(refusal, words, "'%s' in a %s, where $end should be", shown,
             keyword);
      return -1;
    }
    memcpy(into[taken], word, sizeof word);
  }
  return -1;
}

// 1, 10 or 100 of s, ms, us, ns, ps or fs, with or without a space.
bool timescale(Words *words, Diagram *diagram, Refusal *refusal) {
  char parts[2][WORD_MAX + 1];
  int count = sectionwords(words, parts, 2, "$timescale", refusal);
  if (count < 0)
    return false;
  char text[2 * WORD_MAX + 2];
  snprintf(text, sizeof text, "%s%s", count > 0 ? parts[0] : "",
           count > 1 ? parts[1] : "");
  static const char *const units[] = {"fs", "ps", "ns", "us", "ms", "s"};
  const char *unit = text;
  int zeros = -1;
  if (strncmp(text, "100", 3) == 0)
    zeros = 2, unit += 3;
  else if (strncmp(text, "10", 2) == 0)
    zeros = 1, unit += 2;
  else if (text[0] == '1')
    zeros = 0, unit += 1;
  for (int i = 0; zeros >= 0 && i < 6; ++i)
    if (strcmp(unit, units[i]) == 0) {
      diagram->scaleUnit = i;
      diagram->scaleZeros = zeros + 3 * i;
      return true;
    }
  char shown[ERROR_MAX];
  quoted(text, shown, sizeof shown);
  return refuse(refusal, words,
                "a $timescale of '%s', not 1, 10 or 100 of s, ms, us, ns, ps "
                "or fs",
                shown);
}

bool scope(Words *words, Diagram *diagram, Refusal *refusal) {
  char parts[2][WORD_MAX + 1];
  int count = sectionwords(words, parts, 2, "$scope", refusal);
  if (count < 0)
    return false;
  if (count != 2)
    return refuse(refusal, words, "a $scope with no type and name");
  size_t used = strlen(diagram->scopes);
  size_t length = strlen(parts[1]);
  if (used + 1 + length > SCOPES_MAX)
    return refuse(refusal, words, "scopes nested too deep to be named");
  if (used > 0)
    diagram->scopes[used++] = '.';
  memcpy(diagram->scopes + used, parts[1], length + 1);
  return true;
}

bool upscope(Words *words, Diagram *diagram, Refusal *refusal) {
  char none[1][WORD_MAX + 1];
  if (sectionwords(words, none, 0, "$upscope", refusal) < 0)
    return false;
  char *dot = strrchr(diagram->scopes, '.');
  if (diagram->scopes[0] == '\0')
    return refuse(refusal, words, "an $upscope with no $scope open");
  if (dot != nullptr)
    *dot = '\0';
  else
    diagram->scopes[0] = '\0';
  return true;
}

// $var TYPE WIDTH ID NAME [INDEX] $end, of one bit. Wires may share an id.
bool declare(Words *words, Diagram *diagram, Refusal *refusal) {
  char parts[5][WORD_MAX + 1];
  int count = sectionwords(words, parts, 5, "$var", refusal);
  if (count < 0)
    return false;
  if (count < 4)
    return refuse(refusal, words, "a $var with no type, width, id and name");
  if (strcmp(parts[1], "1") != 0) {
    char shown[ERROR_MAX];
    quoted(parts[1], shown, sizeof shown);
    return refuse(refusal, words,
                  "a $var of width '%s': only 1-bit wires are drawn, not "
                  "vectors",
                  shown);
  }
  if (diagram->wireCount == WIRES)
    return refuse(refusal, words, "more wires than can be drawn");
  Wire *wire = &diagram->wires[diagram->wireCount];
  memcpy(wire->id, parts[2], sizeof parts[2]);
  // A bit select, name [3], is part of the name.
  if (count == 5 && strlen(parts[3]) + strlen(parts[4]) > WORD_MAX)
    return refuse(refusal, words, "a name longer than 255 characters");
  snprintf(wire->name, sizeof wire->name, "%s%s", parts[3],
           count == 5 ? parts[4] : "");
  size_t scopes = strlen(diagram->scopes);
  memcpy(wire->path, diagram->scopes, scopes);
  if (scopes > 0)
    wire->path[scopes++] = '.';
  memcpy(wire->path + scopes, wire->name, strlen(wire->name) + 1);
  wire->start = 'x';
  ++diagram->wireCount;
  return true;
}

// A new step starts at each timestamp, holding every level of the last.
bool newstep(Diagram *diagram, unsigned long long time) {
  if (diagram->stepCount == STEPS)
    return false;
  int step = diagram->stepCount++;
  for (int i = 0; i < diagram->wireCount; ++i) {
    Wire *wire = &diagram->wires[i];
    wire->levels[step] = step > 0 ? wire->levels[step - 1] : wire->start;
  }
  diagram->times[step] = time;
  return true;
}

// A timestamp is the digits of an unsigned 64-bit number.
const char *timestamp(const char *digits, unsigned long long *time) {
  if (digits[0] == '-')
    return "a negative timestamp";
  if (digits[0] < '0' || digits[0] > '9')
    return "a malformed timestamp";
  unsigned long long value = 0;
  for (const char *c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9')
      return "a malformed timestamp";
    unsigned digit = (unsigned)(*c - '0');
    if (value > (~0ULL - digit) / 10)
      return "a timestamp beyond 64 bits";
    value = value * 10 + digit;
  }
  *time = value;
  return nullptr;
}

bool attime(Words *words, Diagram *diagram, const char *word,
            Refusal *refusal) {
  unsigned long long time;
  const char *wrong = timestamp(word + 1, &time);
  if (wrong != nullptr)
    return refuse(refusal, words, "%s", wrong);
  int steps = diagram->stepCount;
  unsigned long long last = steps > 0 ? diagram->times[steps - 1] : 0;
  if (steps > 0 && time < last)
    return refuse(refusal, words,
                  "a timestamp going backwards, from %llu to %llu", last, time);
  if (steps > 0 && time == last)
    return true;
  if (!newstep(diagram, time))
    return refuse(refusal, words,
                  "more than 64 steps: more changes than can be drawn");
  return true;
}

bool change(const char *word) {
  return strchr("01xXzZ", word[0]) != nullptr && word[1] != '\0';
}

// A change of every wire of its id, at the step it falls in, or before the
// first timestamp.
bool setlevel(Words *words, Diagram *diagram, const char *word,
              Refusal *refusal) {
  char level = (char)(word[0] | 0x20);
  bool found = false;
  for (int i = 0; i < diagram->wireCount; ++i) {
    Wire *wire = &diagram->wires[i];
    if (strcmp(wire->id, word + 1) != 0)
      continue;
    found = true;
    if (diagram->stepCount == 0)
      wire->start = level;
    else
      wire->levels[diagram->stepCount - 1] = level;
  }
  if (found)
    return true;
  char shown[ERROR_MAX];
  quoted(word + 1, shown, sizeof shown);
  return refuse(refusal, words, "a change of '%s', a wire not declared", shown);
}

// b1010 or r1.5, the first word of a vector's or a real's change.
bool vectorchange(const char *word) {
  const char *digits = word[0] == 'b' || word[0] == 'B'   ? "01xXzZ"
                       : word[0] == 'r' || word[0] == 'R' ? "0123456789.eE+-"
                                                          : nullptr;
  return digits != nullptr && word[1] != '\0' &&
         strspn(word + 1, digits) == strlen(word + 1);
}

bool junk(Words *words, const char *word, const char *where, Refusal *refusal) {
  char shown[ERROR_MAX];
  quoted(word, shown, sizeof shown);
  if (vectorchange(word))
    return refuse(refusal, words,
                  "'%s', a change of a vector or a real: only 1-bit wires are "
                  "drawn",
                  shown);
  return refuse(refusal, words, "'%s' %s", shown, where);
}

// $dumpvars, $dumpall, $dumpon and $dumpoff hold changes up to their $end.
bool dumpsection(Words *words, Diagram *diagram, const char *keyword,
                 Refusal *refusal) {
  int line = words->line;
  char word[WORD_MAX + 1];
  while (nextword(words, word, refusal)) {
    if (isend(word))
      return true;
    if (!change(word)) {
      char where[WORD_MAX + 64];
      snprintf(where, sizeof where, "in a %s, where only changes may be",
               keyword);
      return junk(words, word, where, refusal);
    }
    if (!setlevel(words, diagram, word, refusal))
      return false;
  }
  if (refusal->text[0] != '\0')
    return false;
  words->line = line;
  return refuse(refusal, words, "a %s with no $end", keyword);
}

bool dumpkeyword(const char *word) {
  return strcmp(word, "$dumpvars") == 0 || strcmp(word, "$dumpall") == 0 ||
         strcmp(word, "$dumpon") == 0 || strcmp(word, "$dumpoff") == 0;
}

// The same name in two scopes: each is named by its scopes.
void namebyscopes(Diagram *diagram) {
  bool shared[WIRES] = {};
  for (int i = 0; i < diagram->wireCount; ++i)
    for (int j = i + 1; j < diagram->wireCount; ++j)
      if (strcmp(diagram->wires[i].name, diagram->wires[j].name) == 0 &&
          strcmp(diagram->wires[i].path, diagram->wires[j].path) != 0)
        shared[i] = shared[j] = true;
  for (int i = 0; i < diagram->wireCount; ++i)
    if (shared[i])
      memcpy(diagram->wires[i].name, diagram->wires[i].path,
             sizeof diagram->wires[i].name);
}

// IEEE 1364's grammar, for 1-bit wires: definitions, $enddefinitions, then
// timestamps and changes.
bool readdump(Words *words, Diagram *diagram, Refusal *refusal) {
  char word[WORD_MAX + 1];
  bool definitions = true;
  diagram->scaleZeros = 6;
  diagram->scaleUnit = 2;
  while (nextword(words, word, refusal)) {
    bool ok = true;
    if (strcmp(word, "$timescale") == 0 && definitions)
      ok = timescale(words, diagram, refusal);
    else if (strcmp(word, "$scope") == 0 && definitions)
      ok = scope(words, diagram, refusal);
    else if (strcmp(word, "$upscope") == 0 && definitions)
      ok = upscope(words, diagram, refusal);
    else if (strcmp(word, "$var") == 0 && definitions)
      ok = declare(words, diagram, refusal);
    else if (strcmp(word, "$enddefinitions") == 0 && definitions) {
      char none[1][WORD_MAX + 1];
      ok = sectionwords(words, none, 0, "$enddefinitions", refusal) >= 0;
      definitions = false;
    } else if (dumpkeyword(word) && !definitions)
      ok = dumpsection(words, diagram, word, refusal);
    else if (strcmp(word, "$timescale") == 0 || strcmp(word, "$scope") == 0 ||
             strcmp(word, "$upscope") == 0 || strcmp(word, "$var") == 0 ||
             strcmp(word, "$enddefinitions") == 0)
      ok = refuse(refusal, words, "a %s after $enddefinitions", word);
    else if (dumpkeyword(word) && definitions)
      ok = refuse(refusal, words, "a %s before $enddefinitions", word);
    else if ((word[0] == '#' || change(word)) && definitions)
      ok = refuse(refusal, words, "%s before $enddefinitions",
                  word[0] == '#' ? "a timestamp" : "a change");
    else if (word[0] == '$' && !isend(word))
      ok = skipsection(words, word, refusal);
    else if (word[0] == '#')
      ok = attime(words, diagram, word, refusal);
    else if (change(word))
      ok = setlevel(words, diagram, word, refusal);
    else
      ok = junk(words, word,
                isend(word) ? "closes no section"
                            : "is not a section, a timestamp or a change",
                refusal);
    if (!ok)
      return false;
  }
  if (refusal->text[0] != '\0')
    return false;
  countlines(words, words->end);
  if (definitions)
    return refuse(refusal, words, "the end of the file before $enddefinitions");
  if (diagram->wireCount == 0)
    return refuse(refusal, words, "no wires: not a waveform");
  if (diagram->stepCount == 0)
    return refuse(refusal, words, "no timestamp: not a waveform");
  namebyscopes(diagram);
  return true;
}

// Reads a regular file or a pipe whole, within a size and a time; a device
// such as /dev/zero never ends, and a FIFO with no writer is empty.
bool readinput(const char *path, char *text, size_t *size) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    complain(errno, "%s", path);
    if (fd >= 0)
      close(fd);
    return false;
  }
  const char *refusal = nullptr;
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    refusal = "not a regular file or a pipe";
  long long deadline = clockns() + READ_NS_MAX;
  *size = 0;
  while (refusal == nullptr) {
    ssize_t got = read(fd, text + *size, INPUT_MAX + 1 - *size);
    if (got == 0)
      break;
    if (got > 0) {
      *size += (size_t)got;
      if (*size > INPUT_MAX)
        refusal = "larger than a megabyte: not a waveform to draw";
      continue;
    }
    long long left = deadline - clockns();
    if (errno == EAGAIN && left > 0) {
      struct pollfd ready = {fd, POLLIN, 0};
      poll(&ready, 1, (int)(left / 1000000) + 1);
    } else if (errno == EAGAIN) {
      refusal = "still not ended after a second";
    } else if (errno != EINTR) {
      complain(errno, "%s", path);
      close(fd);
      return false;
    }
  }
  close(fd);
  if (refusal != nullptr) {
    complain(0, "%s: %s", path, refusal);
    return false;
  }
  return true;
}

// A level not known is x; one not driven, z, a line between LOW and HIGH.
const char *levelglyph(char level) {
  return level == '1'   ? "\u203e"
         : level == '0' ? "_"
         : level == 'z' ? "-"
                        : "x";
}

// An edge takes the first column of the step where the level changed.
const char *edgeglyph(char before, char after) {
  if (before == '0' && after == '1')
    return "/";
  if (before == '1' && after == '0')
    return "\\";
  return levelglyph(after);
}

// A name from a file shown on a terminal must not reach it as a control
// sequence: every byte outside printable ASCII shows as \xHH.
int shownwidth(const char *name) {
  int width = 0;
  for (const char *c = name; *c != '\0'; ++c)
    width += plain((unsigned char)*c) ? 1 : 4;
  return width;
}

void showname(const char *name, int width, FILE *out) {
  for (const char *c = name; *c != '\0'; ++c)
    if (plain((unsigned char)*c))
      fputc(*c, out);
    else
      fprintf(out, "\\x%02x", (unsigned char)*c);
  fprintf(out, "%*s", width - shownwidth(name), "");
}

int namewidth(const Diagram *diagram) {
  int width = 0;
  for (int i = 0; i < diagram->wireCount; ++i)
    if (shownwidth(diagram->wires[i].name) > width)
      width = shownwidth(diagram->wires[i].name);
  return width;
}

// A time in the unit that reads best: the largest in which it is 1 or more
// (0 in the dump's own unit). With figures 0 it is exact; else rounded to
// that many significant figures, at most. Trailing zeros are left out. The
// femtoseconds are worked on as decimal digits: a 64-bit time at 100 s is
// beyond any integer type every host has.
void formattime(const Diagram *diagram, unsigned long long time, int figures,
                bool xml, char *out, size_t size) {
  static const char *const units[] = {"fs", "ps", "ns", "\u00b5s", "ms", "s"};
  // At most 20 digits of the time and 17 zeros of its scale.
  char digits[48];
  int count = snprintf(digits, sizeof digits, "%llu", time);
  if (time != 0)
    for (int i = 0; i < diagram->scaleZeros; ++i)
      digits[count++] = '0';
  digits[count] = '\0';
  int unit = diagram->scaleUnit;
  if (time != 0) {
    unit = (count - 1) / 3;
    if (unit > 5)
      unit = 5;
  }
  if (figures > 0 && count > figures) {
    // Rounded half up; a carry may add a digit, and then a unit.
    bool up = digits[figures] >= '5';
    for (int i = figures; i < count; ++i)
      digits[i] = '0';
    for (int i = figures - 1; up && i >= 0; --i) {
      up = digits[i] == '9';
      digits[i] = up ? '0' : (char)(digits[i] + 1);
    }
    if (up) {
      memmove(digits + 1, digits, (size_t)count + 1);
      digits[0] = '1';
      digits[++count] = '\0';
      if (unit < 5 && (count - 1) / 3 > unit)
        ++unit;
    }
  }
  int places = 3 * unit;
  int whole = count - places;
  char text[64];
  int length = 0;
  if (whole <= 0)
    text[length++] = '0';
  for (int i = 0; i < whole; ++i)
    text[length++] = digits[i];
  int last = count;
  while (last > whole && last > 0 && digits[last - 1] == '0')
    --last;
  if (last > whole && last > 0) {
    text[length++] = '.';
    for (int i = whole; i < 0; ++i)
      text[length++] = '0';
    for (int i = whole > 0 ? whole : 0; i < last; ++i)
      text[length++] = digits[i];
  }
  text[length] = '\0';
  snprintf(out, size, "%s %s", text,
           xml && unit == 3 ? "&#181;s" : units[unit]);
}

void drawtext(const Diagram *diagram, FILE *out) {
  int nameWidth = namewidth(diagram);
  for (int i = 0; i < diagram->wireCount; ++i) {
    const Wire *wire = &diagram->wires[i];
    showname(wire->name, nameWidth, out);
    fputs("  ", out);
    for (int step = 0; step < diagram->stepCount; ++step) {
      char before = step > 0 ? wire->levels[step - 1] : 'x';
      char after = wire->levels[step];
      fputs(edgeglyph(before, after), out);
      for (int column = 1; column < STEP_COLUMNS; ++column)
        fputs(levelglyph(after), out);
    }
    fputc('\n', out);
  }
  char first[64];
  char last[64];
  formattime(diagram, diagram->times[0], 0, false, first, sizeof first);
  formattime(diagram, diagram->times[diagram->stepCount - 1], 0, false, last,
             sizeof last);
  fprintf(out, "%-*s  %d steps, one per timestamp, from %s to %s\n", nameWidth,
          "", diagram->stepCount, first, last);
}

// The picture's geometry, in pixels: fixed by the wires' names and the
// number of steps alone, so that only the time labels differ between two
// recordings of the same calls.
enum {
  MARGIN = 16,
  NAME_PX = 9, // one character of the names' 14 px monospace font
  NOTE_PX = 7, // one of the 11 px notes
  STEP_PX = 64,
  ROW_PX = 40,
  HIGH_PX = 8, // from a row's top
  LOW_PX = 32,
};

// Text in SVG: as on a terminal, every byte outside printable ASCII is
// \xHH, and the characters that XML gives a meaning are references, so
// that no text can close its element or open one of its own. Spaces stay
// only where the caller wrote the text.
void svgtext(const char *text, bool spaces, FILE *out) {
  for (const char *c = text; *c != '\0'; ++c) {
    unsigned char byte = (unsigned char)*c;
    if (byte == '&')
      fputs("&amp;", out);
    else if (byte == '<')
      fputs("&lt;", out);
    else if (byte == '>')
      fputs("&gt;", out);
    else if (byte == '"')
      fputs("&quot;", out);
    else if (byte == '\'')
      fputs("&#39;", out);
    else if (plain(byte) || (spaces && byte == ' '))
      fputc(*c, out);
    else
      fprintf(out, "\\x%02x", byte);
  }
}

void svgname(const char *name, FILE *out) {
  svgtext(name, false, out);
}

// The figures the picture's times are given with: four, or more where a
// label's rounding would be more than a tenth of the step to its neighbour
// (a bounce of 300 ns some milliseconds in, as a slow host records it), up
// to the exact time.
int labelfigures(const Diagram *diagram) {
  for (int figures = 4; figures <= 20; ++figures) {
    bool fine = true;
    for (int step = 1; fine && step < diagram->stepCount; ++step) {
      unsigned long long gap = diagram->times[step] - diagram->times[step - 1];
      if (gap == 0)
        continue;
      for (int side = 0; fine && side < 2; ++side) {
        unsigned long long unit = 1;
        for (unsigned long long t = diagram->times[step - side]; t >= 10;
             t /= 10)
          unit *= 10;
        for (int i = 1; i < figures && unit > 1; ++i)
          unit /= 10;
        fine = unit == 1 || unit <= gap / 10;
      }
    }
    if (fine)
      return figures;
  }
  return 0;
}

// A time with the picture's figures, e.g. 6.523 ms; the micro sign as a
// reference keeps the file ASCII.
void svgtime(const Diagram *diagram, unsigned long long time, FILE *out) {
  char text[64];
  formattime(diagram, time, labelfigures(diagram), true, text, sizeof text);
  fputs(text, out);
}

const char *levelname(char level) {
  return level == '1'   ? "HIGH"
         : level == '0' ? "LOW"
         : level == 'z' ? "not driven"
                        : "not known";
}

// What a screen reader says: the wires by name, each one's levels with the
// times they start at, and what the caller says LOW means.
void svgdescription(const Diagram *diagram, const VcdLow *lows, int lowCount,
                    FILE *out) {
  fputs("<title id=\"title\">Timing diagram of ", out);
  for (int i = 0; i < diagram->wireCount; ++i) {
    if (i > 0)
      fputs(i + 1 == diagram->wireCount ? " and " : ", ", out);
    svgname(diagram->wires[i].name, out);
  }
  fputs("</title>\n<desc id=\"desc\">", out);
  fprintf(out, "%d steps, one per timestamp, not to scale, from ",
          diagram->stepCount);
  svgtime(diagram, diagram->times[0], out);
  fputs(" to ", out);
  svgtime(diagram, diagram->times[diagram->stepCount - 1], out);
  fputs(".", out);
  for (int i = 0; i < diagram->wireCount; ++i) {
    const Wire *wire = &diagram->wires[i];
    fputs(" ", out);
    svgname(wire->name, out);
    fprintf(out, ": %s", levelname(wire->levels[0]));
    for (int step = 1; step < diagram->stepCount; ++step)
      if (wire->levels[step] != wire->levels[step - 1]) {
        fprintf(out, ", %s at ", levelname(wire->levels[step]));
        svgtime(diagram, diagram->times[step], out);
      }
    fputs(".", out);
  }
  for (int i = 0; i < lowCount; ++i) {
    fputs(" LOW on ", out);
    svgtext(lows[i].wire, false, out);
    fputs(": ", out);
    svgtext(lows[i].meaning, true, out);
    fputs(".", out);
  }
  fputs("</desc>\n", out);
}

void drawsvg(const Diagram *diagram, const VcdLow *lows, int lowCount,
             FILE *out) {
  const int waveX = MARGIN + namewidth(diagram) * NAME_PX + MARGIN;
  const int rowsY = MARGIN;
  const int axisY = rowsY + diagram->wireCount * ROW_PX + 8;
  char note[64];
  snprintf(note, sizeof note, "%d steps, one per timestamp, not to scale",
           diagram->stepCount);
  int width = waveX + diagram->stepCount * STEP_PX + MARGIN;
  int noteWidth = MARGIN + (int)strlen(note) * NOTE_PX + MARGIN;
  if (noteWidth > width)
    width = noteWidth;
  const int height = axisY + 56;
  fprintf(out,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" "
          "height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" "
          "aria-labelledby=\"title desc\" "
          "font-family=\"DejaVu Sans Mono, monospace\">\n",
          width, height, width, height);
  svgdescription(diagram, lows, lowCount, out);
  fprintf(out, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width,
          height);
  // A marker at each timestamp, across every row to the axis.
  fputs("<g stroke=\"#b8b8b8\" stroke-dasharray=\"3 3\">\n", out);
  for (int step = 0; step < diagram->stepCount; ++step)
    fprintf(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n",
            waveX + step * STEP_PX, rowsY, waveX + step * STEP_PX, axisY);
  fputs("</g>\n<g font-size=\"14\" fill=\"#000000\">\n", out);
  for (int i = 0; i < diagram->wireCount; ++i) {
    fprintf(out, "<text x=\"%d\" y=\"%d\">", MARGIN,
            rowsY + i * ROW_PX + ROW_PX / 2 + 5);
    svgname(diagram->wires[i].name, out);
    fputs("</text>\n", out);
  }
  // An unknown level is a grey band between LOW and HIGH.
  fputs("</g>\n<g fill=\"#dcdcdc\" stroke=\"#808080\">\n", out);
  for (int i = 0; i < diagram->wireCount; ++i) {
    const Wire *wire = &diagram->wires[i];
    int top = rowsY + i * ROW_PX;
    for (int step = 0; step < diagram->stepCount;) {
      if (wire->levels[step] != 'x') {
        ++step;
        continue;
      }
      int first = step;
      while (step < diagram->stepCount && wire->levels[step] == 'x')
        ++step;
      fprintf(out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>\n",
              waveX + first * STEP_PX, top + HIGH_PX, (step - first) * STEP_PX,
              LOW_PX - HIGH_PX);
    }
  }
  // A level not driven is a dashed line halfway, in a colour of its own.
  fputs("</g>\n<g stroke=\"#c64600\" stroke-width=\"2\" "
        "stroke-dasharray=\"6 3\">\n",
        out);
  for (int i = 0; i < diagram->wireCount; ++i) {
    const Wire *wire = &diagram->wires[i];
    int middle = rowsY + i * ROW_PX + (HIGH_PX + LOW_PX) / 2;
    for (int step = 0; step < diagram->stepCount;) {
      if (wire->levels[step] != 'z') {
        ++step;
        continue;
      }
      int first = step;
      while (step < diagram->stepCount && wire->levels[step] == 'z')
        ++step;
      fprintf(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n",
              waveX + first * STEP_PX, middle, waveX + step * STEP_PX, middle);
    }
  }
  // Each known stretch of a wire is one line, its edges upright.
  fputs("</g>\n<g fill=\"none\" stroke=\"#1a5fb4\" stroke-width=\"2\">\n", out);
  for (int i = 0; i < diagram->wireCount; ++i) {
    const Wire *wire = &diagram->wires[i];
    int top = rowsY + i * ROW_PX;
    bool drawn = false;
    for (int step = 0; step < diagram->stepCount; ++step) {
      char level = wire->levels[step];
      if (level != '0' && level != '1')
        continue;
      int y = top + (level == '1' ? HIGH_PX : LOW_PX);
      int x = waveX + step * STEP_PX;
      if (!drawn)
        fputs("<path d=\"", out);
      char before = step > 0 ? wire->levels[step - 1] : 'x';
      if (before != '0' && before != '1')
        fprintf(out, "%sM%d %d", drawn ? " " : "", x, y);
      else if (before != level)
        fprintf(out, " V%d", y);
      // One stretch of a level is one segment, however many steps it holds.
      if (step + 1 == diagram->stepCount || wire->levels[step + 1] != level)
        fprintf(out, " H%d", x + STEP_PX);
      drawn = true;
    }
    if (drawn)
      fputs("\"/>\n", out);
  }
  fprintf(out,
          "</g>\n<g stroke=\"#404040\">\n"
          "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n",
          waveX, axisY, waveX + diagram->stepCount * STEP_PX, axisY);
  for (int step = 0; step < diagram->stepCount; ++step)
    fprintf(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n",
            waveX + step * STEP_PX, axisY, waveX + step * STEP_PX, axisY + 5);
  // The times, and only they, differ from one recording to the next.
  fputs("</g>\n<g font-size=\"11\" fill=\"#000000\" "
        "text-anchor=\"middle\">\n",
        out);
  for (int step = 0; step < diagram->stepCount; ++step) {
    fprintf(out, "<text class=\"time\" x=\"%d\" y=\"%d\">",
            waveX + step * STEP_PX, axisY + 18);
    svgtime(diagram, diagram->times[step], out);
    fputs("</text>\n", out);
  }
  fprintf(out,
          "</g>\n<text x=\"%d\" y=\"%d\" font-size=\"11\" "
          "fill=\"#404040\">%s</text>\n</svg>\n",
          MARGIN, axisY + 42, note);
}

} // namespace

int vcddraw(const char *path, bool svg, const VcdLow *lows, int lowCount,
            FILE *out) {
  static char text[INPUT_MAX + 1];
  size_t size;
  if (!readinput(path, text, &size))
    return 1;
  if (size == 0) {
    complain(0, "%s: empty: not a waveform", path);
    return 1;
  }
  static Diagram diagram;
  memset(&diagram, 0, sizeof diagram);
  Words words = {text, text, text + size, 1, text};
  Refusal refusal = {};
  if (!readdump(&words, &diagram, &refusal)) {
    complain(0, "%s: %s", path, refusal.text);
    return 1;
  }
  // What LOW means is said only of a wire drawn.
  for (int i = 0; i < lowCount; ++i) {
    bool drawn = false;
    for (int w = 0; w < diagram.wireCount; ++w)
      drawn = drawn || strcmp(diagram.wires[w].name, lows[i].wire) == 0;
    if (!drawn) {
      char shown[ERROR_MAX];
      quoted(lows[i].wire, shown, sizeof shown);
      complain(0, "%s: --low names '%s', no wire drawn", path, shown);
      return 1;
    }
  }
  if (svg)
    drawsvg(&diagram, lows, lowCount, out);
  else
    drawtext(&diagram, out);
  return 0;
}
