/* SPDX-License-Identifier: ISC */
/* The floor the benchmark measures pinhigh against: the same work in plain
   C, with no set-up check. */
#include <stdlib.h>
#include <wiringPi.h>

int main(int argc, char **argv) {
  if (argc < 2)
    return 1;
  int pin = atoi(argv[1]);
  wiringPiSetup();
  pinMode(pin, OUTPUT);
  digitalWrite(pin, HIGH);
  return 1;
}
