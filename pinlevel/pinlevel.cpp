// SPDX-License-Identifier: ISC
// pinlow and pinhigh: drive one pin to a fixed level and leave it there.
// PINLEVEL_HIGH, set by the build, picks which of the two this program is.
#include <unistd.h>
#include <wiringPi.h>

#include "pinnumber.h"

// Each message is one write: the programs import no stdio, whose calls
// would cost start-up time in the loader.
#if PINLEVEL_HIGH
static const char SETUP_FAILED[] = "pinhigh: GPIO set-up failed\n";
#else
static const char SETUP_FAILED[] = "pinlow: GPIO set-up failed\n";
#endif

void pinhi(int pin) {
  pinMode(pin, OUTPUT);
  digitalWrite(pin, HIGH);
}

void pinlo(int pin) {
  pinMode(pin, OUTPUT);
  digitalWrite(pin, LOW);
}

int main(int argc, char **argv) {
  if (argc - 1 < 1) {
    static const char usage[] = "Error 0010\nNot enough parameter\n"
                                "there should be at least 1 parameters\n";
    (void)!write(STDOUT_FILENO, usage, sizeof usage - 1);
    return 1;
  }
  int pin = pinnumber(argv[1]);
  if (wiringPiSetup() != 0) {
    (void)!write(STDERR_FILENO, SETUP_FAILED, sizeof SETUP_FAILED - 1);
    return 1;
  }
#if PINLEVEL_HIGH
  pinhi(pin);
#else
  pinlo(pin);
#endif
  return 1;
}
