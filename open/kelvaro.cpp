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

// One call per signal: a signal found ignored at start is put back as it was,
// as nohup and background jobs expect.
static void catchsignal(int signo, const struct sigaction *action) {
  struct sigaction before;
  if (sigaction(signo, action, &before) == 0 && before.sa_handler == SIG_IGN)
    sigaction(signo, &before, nullptr);
}

// Every catchable signal that would end or stop the process ends the wait
// instead: a cycle killed or stopped mid-wait holds the turnstile open. That
// is every signal but those that by default are ignored or continue the
// process, those that cannot be caught, and the faults (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS): after a fault nothing in the
// process can be trusted to drive a pin. The stop signals are caught too,
// since a stopped cycle holds the turnstile open as long as it stays stopped.
static bool endsthewait(int signo) {
  switch (signo) {
  case SIGCHLD:
  case SIGCONT:
  case SIGURG:
  case SIGWINCH:
  case SIGKILL:
  case SIGSTOP:
  case SIGSEGV:
  case SIGBUS:
  case SIGILL:
  case SIGFPE:
  case SIGABRT:
  case SIGTRAP:
  case SIGSYS:
    return false;
  default:
    return true;
  }
}

// The C library refuses the signals it keeps for itself, which is harmless.
static void catchendings(void) {
  struct sigaction action = {};
  action.sa_handler = interrupt;
  sigemptyset(&action.sa_mask);
  for (int signo = 1; signo < NSIG; ++signo)
    if (endsthewait(signo))
      catchsignal(signo, &action);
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
    puts("Velmarch version 0.0.1");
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
