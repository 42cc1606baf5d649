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

// A signal ignored at start stays ignored, as nohup and background jobs expect.
static void catchinterrupts(void) {
  static const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int signo : signals) {
    struct sigaction action = {};
    if (sigaction(signo, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
      continue;
    action = {};
    action.sa_handler = interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
  }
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
  catchinterrupts();
  kelvaro(latchPin, pulsePin, sensePin);
  return 1;
}
