// SPDX-License-Identifier: ISC
/* The GPIO calls of the simulated board, with the board library's C linkage. */
#ifndef WIRINGPI_H
#define WIRINGPI_H

#define INPUT 0
#define OUTPUT 1
#define LOW 0
#define HIGH 1

#ifdef __cplusplus
extern "C" {
#endif

int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);

#ifdef __cplusplus
}
#endif

#endif
