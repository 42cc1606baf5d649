// The simulated board's GPIO library: the four calls the tools use, acting on
// the shared state file, with an optional trace, input script and waveform.
#include <wiringPi.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "boardstate.h"
#include "script.h"
#include "waveform.h"

namespace {

// A run of equal reads of one pin, written to the trace as one line when the
// run ends.
struct ReadRun {
  int pin;
  int value;
  unsigned long long count;
  // Where the run's pin reads from while a read may just add to the run;
  // null sends every read the slow way (a script still stepping, or a read
  // delay to spend).
  const int32_t *source;
};

struct ScriptCursor {
  int16_t item;
  uint32_t left;
};

BoardState *board;
// 0 until set-up succeeds, so that until then every pin is unknown.
unsigned pinLimit;
int traceFd = -1;
long long readDelayNs;
ReadRun run;
Script script;
bool stepping[BOARD_PINS];
ScriptCursor cursors[BOARD_PINS];
const int32_t *readSource[BOARD_PINS];
// What a pin outside 0-63 reads.
const int32_t unknownLevel = LOW;

bool opentrace(const char *name) {
  if (name == nullptr || name[0] == '\0')
    return true;
  if (strcmp(name, "-") == 0) {
    traceFd = STDERR_FILENO;
    return true;
  }
  traceFd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (traceFd < 0) {
    fprintf(stderr, "simboard: SIMBOARD_TRACE %s: %s\n", name, strerror(errno));
    return false;
  }
  return true;
}

enum TraceState { TRACE_UNOPENED, TRACE_OPEN, TRACE_FAILED };
TraceState traceState;

// The trace opens at its first line, whatever the call, so that a pin call
// made before set-up shows in it too.
bool tracestarted() {
  if (traceState == TRACE_UNOPENED)
    traceState =
        opentrace(getenv("SIMBOARD_TRACE")) ? TRACE_OPEN : TRACE_FAILED;
  return traceState == TRACE_OPEN;
}

void tracewrite(const char *line, int length) {
  if (tracestarted() && traceFd >= 0 && length > 0)
    (void)!write(traceFd, line, (size_t)length);
}

// Any other value prints as its number.
const char *levelname(int value, char *buffer, size_t size) {
  if (value == LOW)
    return "LOW";
  if (value == HIGH)
    return "HIGH";
  snprintf(buffer, size, "%d", value);
  return buffer;
}

const char *modename(int mode, char *buffer, size_t size) {
  if (mode == INPUT)
    return "INPUT";
  if (mode == OUTPUT)
    return "OUTPUT";
  snprintf(buffer, size, "%d", mode);
  return buffer;
}

void flushreads() {
  if (run.count == 0)
    return;
  char name[16];
  char line[80];
  int length = snprintf(line, sizeof line, "digitalRead %d %s x%llu\n", run.pin,
                        levelname(run.value, name, sizeof name), run.count);
  tracewrite(line, length);
  run.count = 0;
  run.source = nullptr;
}

__attribute__((destructor)) void simboardexit() {
  flushreads();
  waveformclose();
}

void traceline(const char *call, int pin, const char *what) {
  flushreads();
  char line[80];
  tracewrite(line, snprintf(line, sizeof line, "%s %d %s\n", call, pin, what));
}

bool readdelay(const char *text) {
  if (text == nullptr || text[0] == '\0')
    return true;
  char *end;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || text[0] < '0' ||
      text[0] > '9') {
    fprintf(stderr,
            "simboard: SIMBOARD_READ_NS must be a number of nanoseconds, not "
            "'%s'\n",
            text);
    return false;
  }
  readDelayNs = value;
  return true;
}

bool setupcontrols() {
  const char *setup = getenv("SIMBOARD_SETUP");
  if (setup != nullptr && setup[0] != '\0') {
    if (strcmp(setup, "fail") == 0)
      return false;
    fprintf(stderr, "simboard: SIMBOARD_SETUP may only be 'fail', not '%s'\n",
            setup);
    return false;
  }
  const char *input = getenv("SIMBOARD_INPUT");
  char error[96];
  if (!scriptparse(input != nullptr ? input : "", &script, error,
                   sizeof error)) {
    fprintf(stderr, "simboard: SIMBOARD_INPUT: %s\n", error);
    return false;
  }
  return readdelay(getenv("SIMBOARD_READ_NS")) &&
         waveformopen(getenv("SIMBOARD_VCD"));
}

void startscript() {
  for (int pin = 0; pin < BOARD_PINS; ++pin) {
    int first = script.first[pin];
    readSource[pin] = &board->pins[pin].level;
    stepping[pin] = first >= 0 && first < script.last[pin];
    if (first >= 0) {
      cursors[pin] = {script.first[pin], script.items[first].count};
      if (!stepping[pin])
        readSource[pin] = &script.items[first].value;
    }
  }
}

// Takes the next value of a pin whose script has more than one item left.
int scriptstep(int pin) {
  ScriptCursor *cursor = &cursors[pin];
  int value = script.items[cursor->item].value;
  if (--cursor->left == 0) {
    cursor->left = script.items[++cursor->item].count;
    if (cursor->item == script.last[pin]) {
      stepping[pin] = false;
      readSource[pin] = &script.items[cursor->item].value;
    }
  }
  return value;
}

void spend(long long ns) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long end = now.tv_sec * 1000000000LL + now.tv_nsec + ns;
  do
    clock_gettime(CLOCK_MONOTONIC, &now);
  while (now.tv_sec * 1000000000LL + now.tv_nsec < end);
}

__attribute__((noinline)) int slowread(int pin) {
  bool known = (unsigned)pin < pinLimit;
  int value = LOW;
  const int32_t *source = &unknownLevel;
  if (known) {
    value = stepping[pin] ? scriptstep(pin) : boardload(readSource[pin]);
    source = stepping[pin] ? nullptr : readSource[pin];
  }
  if (readDelayNs > 0) {
    spend(readDelayNs);
    source = nullptr;
  }
  if (run.count == 0 || run.pin != pin || run.value != value) {
    flushreads();
    if (known)
      waveformchange(pin, value != LOW);
    run = {pin, value, 0, nullptr};
  }
  ++run.count;
  run.source = source;
  return value;
}

} // namespace

int wiringPiSetup(void) {
  if (!tracestarted())
    return -1;
  if (pinLimit == 0) {
    if (!setupcontrols() || (board = boardopen()) == nullptr) {
      flushreads();
      tracewrite("wiringPiSetup -1\n", 17);
      return -1;
    }
    startscript();
    pinLimit = BOARD_PINS;
  }
  flushreads();
  tracewrite("wiringPiSetup\n", 14);
  return 0;
}

void pinMode(int pin, int mode) {
  char name[16];
  traceline("pinMode", pin, modename(mode, name, sizeof name));
  if ((unsigned)pin >= pinLimit)
    return;
  boardstore(&board->pins[pin].mode, mode);
  boardtouch(&board->pins[pin]);
  // An output drives its latched level from now on; an input is unknown
  // until it is read.
  if (mode == OUTPUT)
    waveformchange(pin, boardload(&board->pins[pin].level) != LOW);
  else
    waveformtouch(pin);
}

void digitalWrite(int pin, int value) {
  char name[16];
  traceline("digitalWrite", pin, levelname(value, name, sizeof name));
  if ((unsigned)pin >= pinLimit)
    return;
  boardstore(&board->pins[pin].level, value != LOW ? HIGH : LOW);
  boardtouch(&board->pins[pin]);
  waveformchange(pin, value != LOW);
}

// The hot call of the open cycle's wait: no system call, no allocation, and
// a read equal to the one before only adds to the current run.
int digitalRead(int pin) {
  if (__builtin_expect(pin == run.pin && run.source != nullptr, 1)) {
    int value = boardload(run.source);
    if (__builtin_expect(value == run.value, 1)) {
      ++run.count;
      return value;
    }
  }
  return slowread(pin);
}
