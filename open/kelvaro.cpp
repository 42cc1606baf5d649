// SPDX-License-Identifier: ISC
// kelvaro: one open cycle of the turnstile.
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <wiringPi.h>

#include "pinnumber.h"

enum : uint32_t { STABLE_READS = 10, READ_LIMIT = 20000000 };

// How many reads pass between two looks for a signal: a signal ends the wait
// within 1 ms on a board that takes 260 ns a read.
enum : uint32_t { READS_PER_LOOK = 2048 };

// The signal, limit and timer calls go straight to the kernel through
// syscall(), the one import they cost: each function a program imports costs
// start-up time in the loader. The C library's own signal calls would also
// leave out signals 32 and 33, which it keeps for its threads; kelvaro has
// one thread and uses neither thread cancellation nor set-id broadcasts, so
// it holds those two like the other real-time signals.
//
// A kernel signal set is 64 bits on each ISA built here (armhf, arm64,
// x86-64): signal N is bit N-1, and a uint64_t has the kernel's layout.
typedef uint64_t signalset;
static_assert(NSIG - 1 == 64, "a kernel signal set of 64 bits");

static constexpr signalset signalbit(int signo) {
  return signalset{1} << (signo - 1);
}

// The signals that end or stop the process by default and that a program can
// catch: every signal but those that by default are ignored or continue the
// process, those that cannot be caught, and the faults (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS): after a fault nothing in the
// process can be trusted to drive a pin. The real-time signals are 32 to 64.
static constexpr signalset ENDINGS =
    signalbit(SIGHUP) | signalbit(SIGINT) | signalbit(SIGQUIT) |
    signalbit(SIGUSR1) | signalbit(SIGUSR2) | signalbit(SIGPIPE) |
    signalbit(SIGALRM) | signalbit(SIGTERM) | signalbit(SIGSTKFLT) |
    signalbit(SIGTSTP) | signalbit(SIGTTIN) | signalbit(SIGTTOU) |
    signalbit(SIGXCPU) | signalbit(SIGXFSZ) | signalbit(SIGVTALRM) |
    signalbit(SIGPROF) | signalbit(SIGIO) | signalbit(SIGPWR) |
    ~signalset{0} << 31;

static const signalset endings = ENDINGS;

// Static, as is all the kernel is handed below, so that no function keeps
// an object on its stack whose address the stack protector would guard.
static signalset before;
// The held signals that end the wait when one is pending: not those the
// caller held back already, nor those found ignored.
static signalset watched;
// SIGXCPU, once kelvaro's own timer guards a CPU-time limit that no watched
// SIGXCPU would end (below): then it ends the wait, held or ignored.
static signalset limitsignal;
// Where the caller held SIGXCPU and left one pending, a timer's could not
// be told from it: the wait then reads the clock itself, once a stretch,
// and ends at the time the timer would have.
static bool pollclock;
static bool deadlinepassed(void);

static void setmask(int how, const signalset *set, signalset *old) {
  syscall(SYS_rt_sigprocmask, how, set, old, sizeof(signalset));
}

// Every ending signal is held back for the cycle, so that none can end or
// stop the process while the pulse line is LOW. A held signal waits, pending,
// until the old mask is put back after the pulse line is HIGH, and then takes
// its default action: the process dies of it, or stops.
static void holdendings(void) {
  setmask(SIG_BLOCK, &endings, &before);
  watched = ENDINGS & ~before;
}

// Whether an ending signal is pending. The kernel keeps a held signal
// pending even when it is ignored, so a signal ignored at start (nohup, a
// background job) is watched no more; it is dropped when the mask is put
// back.
static signalset pending;
// What rt_sigaction writes back: the handler comes first on each ISA built
// here, and the whole is at least as large as the kernel's on each.
static struct {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)(void);
  signalset mask;
} action;

// Whether a pending signal would end the process: one it does not ignore.
static bool notignored(int signo) {
  return syscall(SYS_rt_sigaction, signo, nullptr, &action,
                 sizeof(signalset)) == 0 &&
         action.handler != SIG_IGN;
}

static bool endingpending(void) {
  if (pollclock && deadlinepassed())
    return true;
  if (syscall(SYS_rt_sigpending, &pending, sizeof pending) != 0)
    return false;
  if ((pending & limitsignal) != 0)
    return true;
  signalset found = pending & watched;
  for (int signo = 1; found != 0; ++signo) {
    if ((found & signalbit(signo)) == 0)
      continue;
    found &= ~signalbit(signo);
    if (notignored(signo))
      return true;
    watched &= ~signalbit(signo);
  }
  return false;
}

// A CPU-time limit whose soft and hard values are equal (ulimit -t, systemd's
// LimitCPU=) makes Linux send SIGKILL at the limit, with no SIGXCPU first,
// which would leave the pulse line LOW. A timer of kelvaro's own then sends
// SIGXCPU a margin before the limit, which ends the cycle as a soft limit's
// SIGXCPU does: the process dies of SIGXCPU either way. The margin covers
// one stretch of reads and the pulse write, with ticks to spare: the kernel
// looks at the timer and at the limit together, at its ticks. A limit that
// sends SIGXCPU first, or none, is left to the kernel. Where the caller held or
// ignored SIGXCPU, no SIGXCPU can end the process, so the timer guards any
// finite limit, and its SIGXCPU ends the wait all the same; the process then
// exits 1, the signal still held or dropped as the caller chose.
//
// The timer runs on the clock the kernel holds the limit against: the
// process's user and system time, charged a whole tick to whoever runs at
// each tick (its PROF clock, as ITIMER_PROF's). That runs ahead of the time
// the process ran (CLOCK_PROCESS_CPUTIME_ID) when the process, or its
// parent before exec, woke briefly at each tick. The kernel's ABI names the
// calling process's CPU clocks (~pid << 3 | clock) with pid 0, and PROF is
// clock 0.
enum : unsigned { CPUCLOCK_PROF = 0 };
static constexpr clockid_t PROCESS_PROF_CLOCK =
    static_cast<clockid_t>(~0u << 3 | CPUCLOCK_PROF);
static_assert(PROCESS_PROF_CLOCK == -8, "the kernel's PROF clock of self");
enum : long { NS_PER_S = 1000000000, CPU_MARGIN_NS = 100000000 };

// prlimit64's struct rlimit64, the same on each ISA, and timer_settime's
// itimerspec of two timespecs of longs: on 32-bit ARM that is the first
// timer_settime, of 32-bit seconds, which its kernels all keep.
static struct {
  uint64_t soft;
  uint64_t hard;
} cpulimit;
// The C library's struct sigevent is the kernel's, 64 bytes, which its own
// timer_create hands on as it stands for SIGEV_SIGNAL.
static struct sigevent expiry = {{0}, SIGXCPU, SIGEV_SIGNAL, {}};
static_assert(sizeof expiry == 64, "the kernel's struct sigevent");
static int timer;
static struct {
  long intervalSeconds, intervalNs;
  long seconds, ns;
} deadline;

// The clock read the way timer_settime was handed its time, in longs.
static struct { long seconds, ns; } now;

static bool deadlinepassed(void) {
  return syscall(SYS_clock_gettime, PROCESS_PROF_CLOCK, &now) == 0 &&
         (now.seconds > deadline.seconds ||
          (now.seconds == deadline.seconds && now.ns >= deadline.ns));
}

static void guardcpulimit(void) {
  if (syscall(SYS_prlimit64, 0, RLIMIT_CPU, nullptr, &cpulimit) != 0 ||
      cpulimit.hard > LONG_MAX)
    return;
  bool xcpuwatched = (watched & signalbit(SIGXCPU)) != 0 && notignored(SIGXCPU);
  if (xcpuwatched && cpulimit.soft < cpulimit.hard)
    return;
  bool xcpupending = !xcpuwatched && (syscall(SYS_rt_sigpending, &pending,
                                              sizeof pending) != 0 ||
                                      (pending & signalbit(SIGXCPU)) != 0);
  // The process's CPU time counts from before exec: the time is absolute.
  // The kernel reads the limit's infinity as no limit; so does the test
  // above, as it is larger than any long. A time of 0 would disarm.
  deadline.seconds = static_cast<long>(cpulimit.hard) - 1;
  deadline.ns = NS_PER_S - CPU_MARGIN_NS;
  if (deadline.seconds < 0) {
    deadline.seconds = 0;
    deadline.ns = 1;
  }
  if (xcpupending) {
    pollclock = true;
    return;
  }
  if (syscall(SYS_timer_create, PROCESS_PROF_CLOCK, &expiry, &timer) == 0 &&
      syscall(SYS_timer_settime, timer, TIMER_ABSTIME, &deadline, nullptr) ==
          0 &&
      !xcpuwatched)
    limitsignal = signalbit(SIGXCPU);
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
  // A cycle that a signal ended before it opened never opens: one that came
  // during set-up skips the LOW and the wait.
  if (!endingpending()) {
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
  guardcpulimit();
  kelvaro(latchPin, pulsePin, sensePin);
  // The pulse line is HIGH: a held signal now takes its default action. A
  // process stopped here and continued ends as after any cycle.
  setmask(SIG_SETMASK, &before, nullptr);
  return 1;
}
