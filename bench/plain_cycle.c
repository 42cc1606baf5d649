/* SPDX-License-Identifier: ISC */
/* The floor the benchmark measures kelvaro against: the same open cycle in
   plain C, with no signal handling and no set-up check. */
#include <stdlib.h>
#include <wiringPi.h>

int main(int argc, char **argv) {
  if (argc < 4)
    return 1;
  int latchPin = atoi(argv[1]);
  int pulsePin = atoi(argv[2]);
  int sensePin = atoi(argv[3]);
  wiringPiSetup();
  pinMode(latchPin, OUTPUT);
  pinMode(pulsePin, OUTPUT);
  pinMode(sensePin, INPUT);
  digitalWrite(latchPin, HIGH);
  digitalWrite(pulsePin, LOW);
  unsigned reads = 0;
  unsigned run = 0;
  while (run < 10) {
    run = digitalRead(sensePin) == 0 ? 0 : run + 1;
    if (++reads > 20000000)
      break;
  }
  digitalWrite(pulsePin, HIGH);
  return 1;
}
