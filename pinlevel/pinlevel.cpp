// SPDX-License-Identifier: ISC
// pinlow and pinhigh: drive one pin to a fixed level and leave it there.
// PINLEVEL_HIGH, set by the build, picks which of the two this program is.
#include <stdio.h>
#include <wiringPi.h>

#include "pinnumber.h"

#if PINLEVEL_HIGH
static const char PROGRAM[] = "pinhigh";
#else
static const char PROGRAM[] = "pinlow";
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
    puts("Error 0010");
    puts("Not enough parameter");
    puts("there should be at least 1 parameters");
    return 1;
  }
  int pin = pinnumber(argv[1]);
  if (wiringPiSetup() != 0) {
    fprintf(stderr, "%s: GPIO set-up failed\n", PROGRAM);
    return 1;
  }
#if PINLEVEL_HIGH
  pinhi(pin);
#else
  pinlo(pin);
#endif
  return 1;
}
