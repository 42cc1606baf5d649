// SPDX-License-Identifier: ISC
// Where wiringPi's pins lie on a 40-pin board (Pi 2 and later): the BCM GPIO
// line and the header pin, from the boards' published pin tables.
#ifndef SIMBOARD_PINMAP_H
#define SIMBOARD_PINMAP_H

enum { BOARD_LINES = 32 };

struct PinPlace {
  int bcm;
  int header; // 0: the line is on no pin of the 40-pin header
};

static const PinPlace PIN_PLACES[BOARD_LINES] = {
    {17, 11}, {18, 12}, {27, 13}, {22, 15}, {23, 16}, {24, 18}, {25, 22},
    {4, 7},   {2, 3},   {3, 5},   {8, 24},  {7, 26},  {10, 19}, {9, 21},
    {11, 23}, {14, 8},  {15, 10}, {28, 0},  {29, 0},  {30, 0},  {31, 0},
    {5, 29},  {6, 31},  {13, 33}, {19, 35}, {26, 37}, {12, 32}, {16, 36},
    {20, 38}, {21, 40}, {0, 27},  {1, 28},
};

// Pins 32-63 hold a state on the simulated board, but a board's wiringPi has
// no GPIO line for them and writes unrelated registers.
static inline bool pinhasline(int pin) {
  return pin >= 0 && pin < BOARD_LINES;
}

// Every line comes out of reset an input with a pull (BCM283x and BCM2711):
// up for BCM0-8, down for the rest. An undriven input reads its pull.
static inline bool pinpulledup(int pin) {
  return pinhasline(pin) && PIN_PLACES[pin].bcm <= 8;
}

#endif
