// SPDX-License-Identifier: ISC
#include "wave.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "safeio.h"

namespace {

// A dump of a few wires and a bounded number of changes: the diagram is
// for a terminal, and the board's dumps hold a few dozen changes.
enum { WIRES = 64, STEPS = 64, STEP_COLUMNS = 3, NAME_SIZE = 32 };

// The array sizes pair with the scan widths in readdump: %7s fills id and %31s fills name, each
// leaving one byte for the terminating null. Change a size and its width together.
struct Wire {
  char id[8];
  char name[NAME_SIZE];
  // The level at each step: '0', '1' or 'x'.
  char levels[STEPS];
};

struct Diagram {
  Wire wires[WIRES];
  int wireCount;
  int stepCount;
  long long firstTime;
  long long lastTime;
};

// Returns the first wire declared with this id, so if two wires share an id only the earlier one
// receives changes.
Wire *findwire(Diagram *diagram, const char *id) {
  for (int i = 0; i < diagram->wireCount; ++i)
    if (strcmp(diagram->wires[i].id, id) == 0)
      return &diagram->wires[i];
  return nullptr;
}

// A new step starts at each timestamp, holding every level of the last.
bool newstep(Diagram *diagram, long long time) {
  // A full diagram is refused before anything is modified, so stepCount never exceeds STEPS and
  // levels[step] stays in bounds.
  if (diagram->stepCount == STEPS)
    return false;
  int step = diagram->stepCount++;
  for (int i = 0; i < diagram->wireCount; ++i) {
    Wire *wire = &diagram->wires[i];
    // Copying the previous level lets readdump store only the changes; before the first change a
    // wire is unknown.
    wire->levels[step] = step > 0 ? wire->levels[step - 1] : 'x';
  }
  if (step == 0)
    diagram->firstTime = time;
  diagram->lastTime = time;
  return true;
}

// Reads the dump word by word, split at white space, so line breaks and blank padding don't
// matter. Words that match no branch, such as $dumpvars and $end, are skipped. On failure it sets
// error and returns false, leaving the diagram partly filled.
bool readdump(FILE *in, Diagram *diagram, const char **error) {
  char word[128];
  bool definitions = true;
  while (fscanf(in, "%127s", word) == 1) {
    if (definitions && strcmp(word, "$var") == 0) {
      char type[32];
      char width[16];
      Wire *wire = &diagram->wires[diagram->wireCount];
      if (diagram->wireCount == WIRES) {
        *error = "more wires than can be drawn";
        return false;
      }
      if (fscanf(in, "%31s %15s %7s %31s", type, width, wire->id, wire->name) !=
              4 ||
          strcmp(width, "1") != 0) {
        *error = "a $var that is not a 1-bit wire";
        return false;
      }
      // Counted only once all four fields are read and the width is accepted, so findwire never
      // sees a half-read wire.
      ++diagram->wireCount;
    } else if (strcmp(word, "$enddefinitions") == 0) {
      definitions = false;
    } else if (word[0] == '#') {
      char *end;
      long long time = strtoll(word + 1, &end, 10);
      if (*end != '\0' || end == word + 1) {
        *error = "a malformed timestamp";
        return false;
      }
      // A repeated timestamp adds no step; its changes go into the current one, where the last
      // level for a wire wins.
      if (diagram->stepCount > 0 && time == diagram->lastTime)
        continue;
      if (!newstep(diagram, time)) {
        *error = "more changes than can be drawn";
        return false;
      }
    } else if (!definitions && strchr("01xXzZ", word[0]) != nullptr &&
               word[1] != '\0') {
      Wire *wire = findwire(diagram, word + 1);
      if (wire == nullptr || diagram->stepCount == 0) {
        *error = "a change of an undeclared wire, or before any time";
        return false;
      }
      // High impedance, z or Z, is drawn like an unknown level.
      char level = word[0] == '0' || word[0] == '1' ? word[0] : 'x';
      wire->levels[diagram->stepCount - 1] = level;
    }
  }
  if (diagram->wireCount == 0 || diagram->stepCount == 0) {
    *error = "no wires or no changes: not a waveform";
    return false;
  }
  return true;
}

// Returns a string rather than a char because the overline takes several bytes in UTF-8.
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

} // namespace

int wave(const char *path, FILE *out) {
  FILE *in = fopen(path, "re");
  if (in == nullptr) {
    complain(errno, "%s", path);
    return 1;
  }
  static Diagram diagram;
  // The diagram is static, so a second call would otherwise start with the wires and steps of the
  // first.
  memset(&diagram, 0, sizeof diagram);
  const char *error = nullptr;
  bool read = readdump(in, &diagram, &error);
  fclose(in);
  if (!read) {
    complain(0, "%s: %s", path, error);
    return 1;
  }
  int nameWidth = 0;
  for (int i = 0; i < diagram.wireCount; ++i)
    if ((int)strlen(diagram.wires[i].name) > nameWidth)
      nameWidth = (int)strlen(diagram.wires[i].name);
  for (int i = 0; i < diagram.wireCount; ++i) {
    const Wire *wire = &diagram.wires[i];
    fprintf(out, "%-*s  ", nameWidth, wire->name);
    for (int step = 0; step < diagram.stepCount; ++step) {
      // With x before the first step, no edge is drawn there. Levels x, 1, 0 give three x, three
      // overlines, then a backslash and two underscores.
      char before = step > 0 ? wire->levels[step - 1] : 'x';
      char after = wire->levels[step];
      fputs(edgeglyph(before, after), out);
      for (int column = 1; column < STEP_COLUMNS; ++column)
        fputs(levelglyph(after), out);
    }
    fputc('\n', out);
  }
  // The empty name is padded to nameWidth, which lines the summary up under the waveforms.
  fprintf(out, "%-*s  %d steps, one per timestamp, from %lld ns to %lld ns\n",
          nameWidth, "", diagram.stepCount, diagram.firstTime,
          diagram.lastTime);
  return 0;
}
