// SPDX-License-Identifier: ISC
// kelvaro: one open cycle of the turnstile.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <wiringPi.h>

#include "pinnumber.h"

enum : uint32_t { STABLE_READS = 10, READ_LIMIT = 20000000 };

// Set by a signal that ends the wait, so that the pulse line is restored.
static volatile sig_atomic_t interrupted;

static void interrupt(int) {
  interrupted = 1;
}

static void catchsignal(int signo) {
  struct sigaction action = {};
  // A signal ignored at start stays ignored, as nohup and background jobs
  // expect.
  if (sigaction(signo, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
    return;
  action = {};
  action.sa_handler = interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
}

// Every catchable signal that would end or stop the process ends the wait
// instead: a cycle killed or stopped mid-wait holds the turnstile open. The
// stop signals are among them, since a stopped cycle holds it open as long as
// it stays stopped. Faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS) keep their default action: after one, nothing in the
// process can be trusted to drive a pin.
static void catchendings(void) {
  static const int endings[] = {
      SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM,   SIGTERM,
      SIGUSR1, SIGUSR2, SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF,
      SIGIO,   SIGPWR,  SIGSTKFLT, SIGTSTP, SIGTTIN,   SIGTTOU,
  };
  for (int signo : endings)
    catchsignal(signo);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
    catchsignal(signo);
}

int kelvaro(int latchPin, int pulsePin, int sensePin) {
  if (wiringPiSetup() != 0) {
    fputs("kelvaro: GPIO set-up failed\n", stderr);
    return 1;
  }
  pinMode(latchPin, OUTPUT);
  pinMode(pulsePin, OUTPUT);
  pinMode(sensePin, INPUT);
  digitalWrite(latchPin, HIGH);
  digitalWrite(pulsePin, LOW);

  uint32_t reads = 0;
  uint32_t run = 0;
  while (run < STABLE_READS && !interrupted) {
    run = digitalRead(sensePin) == 0 ? 0 : run + 1;
    if (++reads > READ_LIMIT)
      break;
  }

  digitalWrite(pulsePin, HIGH);
  return 1;
}

int main(int argc, char **argv) {
  if (argc - 1 < 3) {
    puts("Velmarch version " KELVARO_VERSION);
    puts("Error 0010");
    puts("Not enough parameter");
    return 1;
  }
  int latchPin = pinnumber(argv[1]);
  int pulsePin = pinnumber(argv[2]);
  int sensePin = pinnumber(argv[3]);
  catchendings();
  kelvaro(latchPin, pulsePin, sensePin);
  return 1;
}
