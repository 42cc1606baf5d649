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
  // The time each step starts at.
  unsigned long long times[STEPS];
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
      unsigned long long last =
          diagram->stepCount > 0 ? diagram->times[diagram->stepCount - 1] : 0;
      if (diagram->stepCount > 0 && time < last) {
        *error = "a timestamp going backwards";
        return false;
      }
      if (diagram->stepCount > 0 && time == last)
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

int namewidth(const Diagram *diagram) {
  int width = 0;
  for (int i = 0; i < diagram->wireCount; ++i)
    if (shownwidth(diagram->wires[i].name) > width)
      width = shownwidth(diagram->wires[i].name);
  return width;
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
  fprintf(out, "%-*s  %d steps, one per timestamp, from %llu ns to %llu ns\n",
          nameWidth, "", diagram->stepCount, diagram->times[0],
          diagram->times[diagram->stepCount - 1]);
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

// A name in SVG text: as on a terminal, every byte outside printable ASCII
// is \xHH, and the characters that XML gives a meaning are references, so
// that no name can close the text or open an element of its own.
void svgname(const char *name, FILE *out) {
  for (const char *c = name; *c != '\0'; ++c) {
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
    else if (plain(byte))
      fputc(*c, out);
    else
      fprintf(out, "\\x%02x", byte);
  }
}

// A time with four figures in the largest unit that keeps it under 1000,
// e.g. 6.523 ms; the micro sign as a reference keeps the file ASCII.
void svgtime(unsigned long long ns, FILE *out) {
  if (ns < 1000) {
    fprintf(out, "%llu ns", ns);
    return;
  }
  static const char *const units[] = {"&#181;s", "ms", "s"};
  double value = (double)ns / 1000;
  int unit = 0;
  while (unit < 2 && value >= 999.95) {
    value /= 1000;
    ++unit;
  }
  int decimals = value < 9.9995   ? 3
                 : value < 99.995 ? 2
                 : value < 999.95 ? 1
                                  : 0;
  fprintf(out, "%.*f %s", decimals, value, units[unit]);
}

void drawsvg(const Diagram *diagram, FILE *out) {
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
          "height=\"%d\" viewBox=\"0 0 %d %d\" "
          "font-family=\"DejaVu Sans Mono, monospace\">\n"
          "<title>Timing diagram of %d wires</title>\n"
          "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n",
          width, height, width, height, diagram->wireCount, width, height);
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
  // Each known stretch of a wire is one line, its edges upright.
  fputs("</g>\n<g fill=\"none\" stroke=\"#1a5fb4\" stroke-width=\"2\">\n", out);
  for (int i = 0; i < diagram->wireCount; ++i) {
    const Wire *wire = &diagram->wires[i];
    int top = rowsY + i * ROW_PX;
    bool drawn = false;
    for (int step = 0; step < diagram->stepCount; ++step) {
      char level = wire->levels[step];
      if (level == 'x')
        continue;
      int y = top + (level == '1' ? HIGH_PX : LOW_PX);
      int x = waveX + step * STEP_PX;
      if (!drawn)
        fputs("<path d=\"", out);
      char before = step > 0 ? wire->levels[step - 1] : 'x';
      if (before == 'x')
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
    svgtime(diagram->times[step], out);
    fputs("</text>\n", out);
  }
  fprintf(out,
          "</g>\n<text x=\"%d\" y=\"%d\" font-size=\"11\" "
          "fill=\"#404040\">%s</text>\n</svg>\n",
          MARGIN, axisY + 42, note);
}

} // namespace

int vcddraw(const char *path, bool svg, FILE *out) {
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
  if (svg)
    drawsvg(&diagram, out);
  else
    drawtext(&diagram, out);
  return 0;
}
