// SPDX-License-Identifier: ISC
// The simulated board's GPIO library: the four calls the tools use, acting on
// the shared state file, with an optional trace, input script and waveform.
// Only the GPIO calls are the library's interface; the rest stays inside.
#pragma GCC visibility push(default)
#include <wiringPi.h>
#pragma GCC visibility pop

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "boardstate.h"
#include "clockns.h"
#include "pinmap.h"
#include "safeio.h"
#include "script.h"
#include "trace.h"
#include "vcdwriter.h"

namespace {

// The longest read delay SIMBOARD_READ_NS may ask for: one second.
const long long READ_NS_MAX = 1000000000;
// A delay longer than this sleeps, so that a signal ends it at once.
const long long SLEEP_NS_MIN = 100000;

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
  // Null while the script has more than one item left; then its last value.
  const int32_t *rest;
};

// The library's whole state, for one process.
struct Library {
  BoardState *board;
  // 0 until set-up succeeds, so that until then every pin is unknown.
  unsigned pinLimit;
  bool strayCallTold;
  long long readDelayNs;
  // When the next delayed read may return: a running deadline, so that the
  // clock's own cost does not add up over the budget.
  long long nextReadNs;
  ReadRun run;
  Script script;
  ScriptCursor cursors[BOARD_PINS];
};
Library library;

void flushreads();

// The last read run and the waveform are written out when the process ends,
// and dropped trace lines told.
__attribute__((destructor)) void simboardexit() {
  flushreads();
  vcdclose();
  traceclose();
}

// What a pin outside 0-63 reads.
const int32_t unknownLevel = LOW;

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

void traceprint(const char *format, ...) __attribute__((format(printf, 1, 2)));

void traceprint(const char *format, ...) {
  if (!tracing())
    return;
  char line[160];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length > 0)
    traceput(line,
             (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
}

// A call on a pin that the simulated board keeps but a board has no line for.
const char *lineless(int pin) {
  return (unsigned)pin < BOARD_PINS && !pinhasline(pin)
             ? "  # no GPIO line: a board's wiringPi writes unrelated registers"
             : "";
}

void flushreads() {
  ReadRun *run = &library.run;
  if (run->count == 0)
    return;
  char name[16];
  traceprint("digitalRead %d %s x%llu%s\n", run->pin,
             levelname(run->value, name, sizeof name), run->count,
             lineless(run->pin));
  run->count = 0;
  run->source = nullptr;
}

// A pin call before a successful set-up acts on no pin, as on a board it
// would act on unmapped registers; it is told once.
bool setup(const char *call) {
  if (library.pinLimit != 0)
    return true;
  if (!library.strayCallTold)
    complain(0, "%s called before a successful wiringPiSetup", call);
  library.strayCallTold = true;
  return false;
}

bool readdelay(const char *text) {
  if (text == nullptr || text[0] == '\0')
    return true;
  char *end;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9' ||
      value > READ_NS_MAX) {
    complain(0,
             "SIMBOARD_READ_NS must be a number of nanoseconds up to %lld, "
             "not '%s'",
             READ_NS_MAX, text);
    return false;
  }
  library.readDelayNs = value;
  return true;
}

// The settings are checked before any file is opened, and the state before
// the trace and the waveform, so that a failed set-up changes no file.
bool setupcontrols() {
  const char *setup = getenv("SIMBOARD_SETUP");
  if (setup != nullptr && setup[0] != '\0') {
    if (strcmp(setup, "fail") != 0)
      complain(0, "SIMBOARD_SETUP may only be 'fail', not '%s'", setup);
    return false;
  }
  const char *input = getenv("SIMBOARD_INPUT");
  char error[96];
  if (!scriptparse(input != nullptr ? input : "", &library.script, error,
                   sizeof error)) {
    complain(0, "SIMBOARD_INPUT: %s", error);
    return false;
  }
  if (!readdelay(getenv("SIMBOARD_READ_NS")))
    return false;
  struct stat state;
  library.board = boardopen(BOARD_WRITE, &state);
  struct stat err;
  if (library.board != nullptr && fstat(STDERR_FILENO, &err) == 0 &&
      samefile(&err, &state))
    mutestderr();
  struct stat trace;
  bool traced;
  if (library.board == nullptr ||
      !traceopen(getenv("SIMBOARD_TRACE"), &state, &trace, &traced))
    return false;
  // An output drives its latched level and an unscripted input reads its
  // stored one; what a scripted input reads before its first read is not
  // known.
  signed char known[BOARD_PINS];
  for (int pin = 0; pin < BOARD_PINS; ++pin) {
    const BoardPin *p = &library.board->pins[pin];
    if (boardload(&p->mode) != OUTPUT && library.script.first[pin] >= 0)
      known[pin] = -1;
    else
      known[pin] = boardload(&p->level) != LOW ? 1 : 0;
  }
  if (!vcdopen(getenv("SIMBOARD_VCD"), &state, traced ? &trace : nullptr,
               known)) {
    traceabandon();
    return false;
  }
  return true;
}

void startscript() {
  const Script *script = &library.script;
  for (int pin = 0; pin < BOARD_PINS; ++pin) {
    int first = script->first[pin];
    ScriptCursor *cursor = &library.cursors[pin];
    if (first < 0)
      *cursor = {-1, 0, &library.board->pins[pin].level};
    else
      *cursor = {script->first[pin], script->items[first].count,
                 first == script->last[pin] ? &script->items[first].value
                                            : nullptr};
  }
}

// Takes the next value of a pin whose script has more than one item left.
int scriptstep(ScriptCursor *cursor, int pin) {
  const Script *script = &library.script;
  int value = script->items[cursor->item].value;
  if (--cursor->left == 0) {
    cursor->left = script->items[++cursor->item].count;
    if (cursor->item == script->last[pin])
      cursor->rest = &script->items[cursor->item].value;
  }
  return value;
}

// The signals that may end the program while a read sleeps: those not held
// when it started, less those ignored by default and those found ignored. A
// program that holds one of them to act on it later looks for it between
// reads, so a pending one ends a delay at once; one its caller held, or one
// ignored, is left pending and the delay goes on. The mask is the one the
// program was started with, taken before main. Signal N is bit N-1, as the
// kernel reads a set: the C library's own calls hide its signals 32 and 33.
uint64_t wakeSignals;

uint64_t signalbit(int signo) {
  return uint64_t{1} << (signo - 1);
}

bool ignored(int signo) {
  struct {
    void *handler;
    unsigned long rest[8];
  } action;
  return syscall(SYS_rt_sigaction, signo, nullptr, &action, sizeof(uint64_t)) ==
             0 &&
         action.handler == reinterpret_cast<void *>(SIG_IGN);
}

__attribute__((constructor)) void simboardstart() {
  uint64_t held = 0;
  if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &held, sizeof held) != 0)
    held = ~uint64_t{0};
  wakeSignals =
      ~held & ~(signalbit(SIGKILL) | signalbit(SIGSTOP) | signalbit(SIGCHLD) |
                signalbit(SIGCONT) | signalbit(SIGURG) | signalbit(SIGWINCH));
}

// Sleeps for up to left ns, or until a wake signal is pending: true then. A
// signal taken to see it is put back at once, with what its sender gave, so
// the program finds it pending as before; no descriptor is needed, so a
// program out of them still wakes.
bool signalwait(long long left) {
  long long until = clockns() + left;
  while (left > 0) {
    uint64_t set = wakeSignals;
    struct timespec span = {(time_t)(left / 1000000000LL),
                            (long)(left % 1000000000LL)};
    siginfo_t info;
    long signo = syscall(SYS_rt_sigtimedwait, &set, &info, &span, sizeof set);
    if (signo < 0)
      return errno == EINTR;
    pid_t self = getpid();
    long thread = syscall(SYS_gettid);
    if (syscall(SYS_rt_tgsigqueueinfo, self, thread, signo, &info) != 0)
      (void)syscall(SYS_tgkill, self, thread, signo);
    // An ignored one is dropped when the program lets it through.
    if (!ignored((int)signo))
      return true;
    wakeSignals &= ~signalbit((int)signo);
    left = until - clockns();
  }
  return false;
}

// Sleeps through most of a long delay and spins through the rest. A signal
// ends the sleep at once, even one the program holds blocked to act on it
// later: the program looks for it between reads.
void spendread() {
  long long now = clockns();
  if (library.nextReadNs == 0)
    library.nextReadNs = now;
  library.nextReadNs += library.readDelayNs;
  long long left = library.nextReadNs - now;
  // A host that takes longer than a read for what comes between two falls
  // behind the board's time; the reads after make that up.
  if (left < 0)
    vcdbehind(library.readDelayNs - left);
  if (left > SLEEP_NS_MIN && signalwait(left))
    return;
  while (clockns() < library.nextReadNs)
    ;
}

__attribute__((noinline)) int slowread(int pin) {
  bool known = (unsigned)pin < library.pinLimit;
  int value = LOW;
  const int32_t *source = &unknownLevel;
  if (known) {
    ScriptCursor *cursor = &library.cursors[pin];
    source = cursor->rest;
    value = source != nullptr ? boardload(source) : scriptstep(cursor, pin);
  }
  // A delayed read is recorded at its start in the board's own time, which
  // runs by the deadline, however long the host took.
  long long readNs = 0;
  if (library.readDelayNs > 0) {
    spendread();
    readNs = library.nextReadNs - library.readDelayNs;
    source = nullptr;
  }
  ReadRun *run = &library.run;
  if (run->count == 0 || run->pin != pin || run->value != value) {
    if (known)
      vcdchange(pin, value != LOW, readNs);
    flushreads();
    *run = {pin, value, 0, nullptr};
  }
  ++run->count;
  run->source = source;
  return value;
}

} // namespace

int wiringPiSetup(void) {
  if (library.pinLimit == 0) {
    if (!setupcontrols())
      return -1;
    startscript();
    library.pinLimit = BOARD_PINS;
  }
  flushreads();
  traceprint("wiringPiSetup\n");
  return 0;
}

// Each pin change lands before its trace line, so that nothing the trace
// meets can hold a pin back.
void pinMode(int pin, int mode) {
  if (!setup("pinMode"))
    return;
  if ((unsigned)pin < library.pinLimit) {
    BoardPin *state = &library.board->pins[pin];
    boardstore(&state->mode, mode);
    boardtouch(state);
    // An output drives its latched level from now on; an input is unknown
    // until it is read.
    if (mode == OUTPUT)
      vcdchange(pin, boardload(&state->level) != LOW, 0);
    else
      vcdtouch(pin);
  }
  flushreads();
  char name[16];
  traceprint("pinMode %d %s%s\n", pin, modename(mode, name, sizeof name),
             lineless(pin));
}

void digitalWrite(int pin, int value) {
  if (!setup("digitalWrite"))
    return;
  if ((unsigned)pin < library.pinLimit) {
    BoardPin *state = &library.board->pins[pin];
    boardstore(&state->level, value != LOW ? HIGH : LOW);
    boardtouch(state);
    vcdchange(pin, value != LOW, 0);
  }
  flushreads();
  char name[16];
  traceprint("digitalWrite %d %s%s\n", pin, levelname(value, name, sizeof name),
             lineless(pin));
}

// The hot call of the open cycle's wait: no system call, no allocation, and
// a read equal to the one before only adds to the current run.
int digitalRead(int pin) {
  ReadRun *run = &library.run;
  if (__builtin_expect(pin == run->pin && run->source != nullptr, 1)) {
    int value = boardload(run->source);
    if (__builtin_expect(value == run->value, 1)) {
      ++run->count;
      return value;
    }
  }
  if (!setup("digitalRead"))
    return LOW;
  return slowread(pin);
}
