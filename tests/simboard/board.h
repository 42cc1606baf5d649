// SPDX-License-Identifier: ISC
// What the simulated board's suites share: one fixture, so that each case is
// Board.NAME whichever room's file holds it, and the pins and waits that more
// than one room checks.
#ifndef KELVARO_TESTS_SIMBOARD_BOARD_H
#define KELVARO_TESTS_SIMBOARD_BOARD_H

#include "harness.h"

namespace boardtests {

using namespace harness;

class Board : public ProcessTest {};

// The pins after a cycle on 4, 5, 6 whose sense stayed LOW, and during it.
inline const char CYCLE_PINS[] = "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n";
inline const char WAITING_PINS[] = "4 OUTPUT HIGH\n5 OUTPUT LOW\n6 INPUT LOW\n";

// simboard's usage, for any command it cannot read.
inline const char USAGE[] =
    "usage: simboard show [PIN]\n"
    "       simboard set PIN 0|1\n"
    "       simboard reset\n"
    "       simboard wave [--svg [--low WIRE=MEANING]...] FILE.vcd\n";

inline double secondssince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
      .count();
}

// Waits until the board lists text.
inline bool awaitboard(const std::function<std::string()> &shown,
                       const std::string &text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (shown() == text)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

} // namespace boardtests

#endif
