// SPDX-License-Identifier: ISC
// kelvaro: one open cycle of the turnstile.
#include <signal.h>
#include <stdint.h>
#include <unistd.h>
#include <wiringPi.h>

#include "pinnumber.h"

enum : uint32_t { STABLE_READS = 10, READ_LIMIT = 20000000 };

// How many reads pass between two looks for a signal: a signal ends the wait
// within 1 ms on a board that takes 260 ns a read.
enum : uint32_t { READS_PER_LOOK = 2048 };

static constexpr uint64_t signalbit(int signo) {
  return uint64_t{1} << (signo - 1);
}

// The signals that end or stop the process by default and that a program can
// catch: every signal but those that by default are ignored or continue the
// process, those that cannot be caught, and the faults (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS): after a fault nothing in the
// process can be trusted to drive a pin. The real-time signals are 32 to 64;
// the C library keeps 32 and 33 for itself and lets neither be held.
static constexpr uint64_t ENDINGS =
    signalbit(SIGHUP) | signalbit(SIGINT) | signalbit(SIGQUIT) |
    signalbit(SIGUSR1) | signalbit(SIGUSR2) | signalbit(SIGPIPE) |
    signalbit(SIGALRM) | signalbit(SIGTERM) | signalbit(SIGSTKFLT) |
    signalbit(SIGTSTP) | signalbit(SIGTTIN) | signalbit(SIGTTOU) |
    signalbit(SIGXCPU) | signalbit(SIGXFSZ) | signalbit(SIGVTALRM) |
    signalbit(SIGPROF) | signalbit(SIGIO) | signalbit(SIGPWR) |
    ~uint64_t{0} << 31;

// Signal sets are built and read here, not through the C library's calls:
// each call the program imports costs start-up time in the loader. Signal N
// is bit N-1 of the set's first 64 bits, as the kernel reads it.
enum : unsigned { SET_WORD_BITS = 8 * sizeof(unsigned long) };

static constexpr unsigned long setword(uint64_t bits, unsigned word) {
  return word * SET_WORD_BITS < 64
             ? static_cast<unsigned long>(bits >> (word * SET_WORD_BITS))
             : 0;
}

static uint64_t setbits(const sigset_t *set) {
  uint64_t bits = 0;
  for (unsigned word = 0; word * SET_WORD_BITS < 64; ++word)
    bits |= uint64_t{set->__val[word]} << (word * SET_WORD_BITS);
  return bits;
}

static const sigset_t endings = {{setword(ENDINGS, 0), setword(ENDINGS, 1)}};

// Static, as are the sets below, so that no function keeps an array on its
// stack for the stack protector to guard.
static sigset_t before;
// The held signals that end the wait when one is pending: not those the
// caller held back already, nor those found ignored.
static uint64_t watched;

// Every ending signal is held back for the cycle, so that none can end or
// stop the process while the pulse line is LOW. A held signal waits, pending,
// until the old mask is put back after the pulse line is HIGH, and then takes
// its default action: the process dies of it, or stops.
static void holdendings(void) {
  sigprocmask(SIG_BLOCK, &endings, &before);
  watched = ENDINGS & ~setbits(&before);
}

// Whether an ending signal is pending. The kernel keeps a held signal
// pending even when it is ignored, so a signal ignored at start (nohup, a
// background job) is watched no more; it is dropped when the mask is put
// back.
static sigset_t pending;
static struct sigaction action;

static bool endingpending(void) {
  if (sigpending(&pending) != 0)
    return false;
  uint64_t found = setbits(&pending) & watched;
  for (int signo = 1; found != 0; ++signo) {
    if ((found & signalbit(signo)) == 0)
      continue;
    found &= ~signalbit(signo);
    if (sigaction(signo, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
      return true;
    watched &= ~signalbit(signo);
  }
  return false;
}

int kelvaro(int latchPin, int pulsePin, int sensePin) {
  if (wiringPiSetup() != 0) {
    static const char failed[] = "kelvaro: GPIO set-up failed\n";
    (void)!write(STDERR_FILENO, failed, sizeof failed - 1);
    return 1;
  }
  pinMode(latchPin, OUTPUT);
  pinMode(pulsePin, OUTPUT);
  pinMode(sensePin, INPUT);
  digitalWrite(latchPin, HIGH);
  digitalWrite(pulsePin, LOW);

  // The reads come in stretches with no test but the wait's own, counted
  // down; a pending signal is looked for between them. reads counts each
  // stretch in advance, which is exact whenever the run has not ended it.
  uint32_t reads = 0;
  uint32_t run = 0;
  for (;;) {
    uint32_t left = READ_LIMIT + 1 - reads;
    if (left > READS_PER_LOOK)
      left = READS_PER_LOOK;
    reads += left;
    while (run < STABLE_READS) {
      run = digitalRead(sensePin) == 0 ? 0 : run + 1;
      if (--left == 0)
        break;
    }
    if (run >= STABLE_READS || reads > READ_LIMIT || endingpending())
      break;
  }

  digitalWrite(pulsePin, HIGH);
  return 1;
}

int main(int argc, char **argv) {
  if (argc - 1 < 3) {
    static const char usage[] =
        "Velmarch version 0.0.1\nError 0010\nNot enough parameter\n";
    (void)!write(STDOUT_FILENO, usage, sizeof usage - 1);
    return 1;
  }
  int latchPin = pinnumber(argv[1]);
  int pulsePin = pinnumber(argv[2]);
  int sensePin = pinnumber(argv[3]);
  holdendings();
  kelvaro(latchPin, pulsePin, sensePin);
  // The pulse line is HIGH: a held signal now takes its default action. A
  // process stopped here and continued ends as after any cycle.
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return 1;
}
