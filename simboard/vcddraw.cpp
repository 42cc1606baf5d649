// SPDX-License-Identifier: ISC
#include "vcddraw.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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
  INPUT_MAX = 1 << 20,
};
const long long READ_NS_MAX = 1000000000;

struct Wire {
  char id[WORD_MAX + 1];
  char name[WORD_MAX + 1];
  // The level at each step: '0', '1' or 'x'.
  char levels[STEPS];
};

struct Diagram {
  Wire wires[WIRES];
  int wireCount;
  int stepCount;
  unsigned long long firstTime;
  unsigned long long lastTime;
};

struct Words {
  const char *at;
  const char *end;
};

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// The next word, copied to word; false at the end of the text or on a word
// too long, which sets *error.
bool nextword(Words *words, char *word, const char **error) {
  while (words->at < words->end && space(*words->at))
    ++words->at;
  const char *start = words->at;
  while (words->at < words->end && !space(*words->at))
    ++words->at;
  size_t length = (size_t)(words->at - start);
  if (length == 0)
    return false;
  if (length > WORD_MAX) {
    *error = "a word longer than 255 characters";
    return false;
  }
  memcpy(word, start, length);
  word[length] = '\0';
  return true;
}

Wire *findwire(Diagram *diagram, const char *id) {
  for (int i = 0; i < diagram->wireCount; ++i)
    if (strcmp(diagram->wires[i].id, id) == 0)
      return &diagram->wires[i];
  return nullptr;
}

// A new step starts at each timestamp, holding every level of the last.
bool newstep(Diagram *diagram, unsigned long long time) {
  if (diagram->stepCount == STEPS)
    return false;
  int step = diagram->stepCount++;
  for (int i = 0; i < diagram->wireCount; ++i) {
    Wire *wire = &diagram->wires[i];
    wire->levels[step] = step > 0 ? wire->levels[step - 1] : 'x';
  }
  if (step == 0)
    diagram->firstTime = time;
  diagram->lastTime = time;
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

bool declare(Words *words, Diagram *diagram, const char **error) {
  char type[WORD_MAX + 1];
  char width[WORD_MAX + 1];
  if (diagram->wireCount == WIRES) {
    *error = "more wires than can be drawn";
    return false;
  }
  Wire *wire = &diagram->wires[diagram->wireCount];
  if (!nextword(words, type, error) || !nextword(words, width, error) ||
      !nextword(words, wire->id, error) ||
      !nextword(words, wire->name, error) || strcmp(width, "1") != 0) {
    if (*error == nullptr)
      *error = "a $var that is not a 1-bit wire";
    return false;
  }
  if (findwire(diagram, wire->id) != nullptr) {
    *error = "a wire id declared twice";
    return false;
  }
  ++diagram->wireCount;
  return true;
}

bool readdump(Words *words, Diagram *diagram, const char **error) {
  char word[WORD_MAX + 1];
  bool definitions = true;
  while (nextword(words, word, error)) {
    if (strcmp(word, "$comment") == 0) {
      while (nextword(words, word, error) && strcmp(word, "$end") != 0)
        ;
    } else if (definitions && strcmp(word, "$var") == 0) {
      if (!declare(words, diagram, error))
        return false;
    } else if (strcmp(word, "$enddefinitions") == 0) {
      definitions = false;
    } else if (word[0] == '#') {
      unsigned long long time;
      *error = timestamp(word + 1, &time);
      if (*error != nullptr)
        return false;
      if (diagram->stepCount > 0 && time < diagram->lastTime) {
        *error = "a timestamp going backwards";
        return false;
      }
      if (diagram->stepCount > 0 && time == diagram->lastTime)
        continue;
      if (!newstep(diagram, time)) {
        *error = "more than 64 steps: more changes than can be drawn";
        return false;
      }
    } else if (!definitions && strchr("bBrR", word[0]) != nullptr) {
      *error = "a change that is not of a 1-bit wire";
      return false;
    } else if (!definitions && strchr("01xXzZ", word[0]) != nullptr &&
               word[1] != '\0') {
      Wire *wire = findwire(diagram, word + 1);
      if (wire == nullptr || diagram->stepCount == 0) {
        *error = "a change of an undeclared wire, or before any time";
        return false;
      }
      char level = word[0] == '0' || word[0] == '1' ? word[0] : 'x';
      wire->levels[diagram->stepCount - 1] = level;
    }
  }
  if (*error != nullptr)
    return false;
  if (diagram->wireCount == 0 || diagram->stepCount == 0) {
    *error = "no wires or no changes: not a waveform";
    return false;
  }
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

const char *levelglyph(char level) {
  return level == '1' ? "\u203e" : level == '0' ? "_" : "x";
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
bool plain(unsigned char c) {
  return c > ' ' && c < 0x7f;
}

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

} // namespace

int vcddraw(const char *path, FILE *out) {
  static char text[INPUT_MAX + 1];
  size_t size;
  if (!readinput(path, text, &size))
    return 1;
  static Diagram diagram;
  memset(&diagram, 0, sizeof diagram);
  Words words = {text, text + size};
  const char *error = nullptr;
  if (!readdump(&words, &diagram, &error)) {
    complain(0, "%s: %s", path, error);
    return 1;
  }
  int nameWidth = 0;
  for (int i = 0; i < diagram.wireCount; ++i)
    if (shownwidth(diagram.wires[i].name) > nameWidth)
      nameWidth = shownwidth(diagram.wires[i].name);
  for (int i = 0; i < diagram.wireCount; ++i) {
    const Wire *wire = &diagram.wires[i];
    showname(wire->name, nameWidth, out);
    fputs("  ", out);
    for (int step = 0; step < diagram.stepCount; ++step) {
      char before = step > 0 ? wire->levels[step - 1] : 'x';
      char after = wire->levels[step];
      fputs(edgeglyph(before, after), out);
      for (int column = 1; column < STEP_COLUMNS; ++column)
        fputs(levelglyph(after), out);
    }
    fputc('\n', out);
  }
  fprintf(out, "%-*s  %d steps, one per timestamp, from %llu ns to %llu ns\n",
          nameWidth, "", diagram.stepCount, diagram.firstTime,
          diagram.lastTime);
  return 0;
}
