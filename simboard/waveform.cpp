// SPDX-License-Identifier: ISC
#include "waveform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "boardstate.h"
#include "clockns.h"
#include "safeio.h"

namespace {

// The header must list every wire before the first change, and which pins
// are touched is known only at exit, so the changes wait in a buffer and, when
// it fills, in an unnamed file in memory, which works wherever the dump
// itself can be written.
int dumpFd = -1;
int spillFd = -1;
const char *dumpPath;
long long startNs;
long long lastStamp;
signed char levels[BOARD_PINS];
bool touched[BOARD_PINS];
char body[4096];
size_t bodyUsed;

char wireid(int pin) {
  return (char)('!' + pin);
}

void spill() {
  if (!writequietly(spillFd, body, bodyUsed))
    complain(errno, "SIMBOARD_VCD %s", dumpPath);
  bodyUsed = 0;
}

void append(const char *text, int length) {
  if (length <= 0)
    return;
  if (bodyUsed + (size_t)length > sizeof body)
    spill();
  memcpy(body + bodyUsed, text, (size_t)length);
  bodyUsed += (size_t)length;
}

} // namespace

// The dump is emptied only once it is known not to be the state file.
bool waveformopen(const char *path, const struct stat *state) {
  if (path == nullptr || path[0] == '\0' || dumpFd >= 0)
    return true;
  int fd =
      abovestdio(open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644));
  struct stat st;
  fd = outputfile(fd, "SIMBOARD_VCD", path, state, &st);
  if (fd < 0)
    return false;
  int spillfd = abovestdio(memfd_create("simboard-vcd", MFD_CLOEXEC));
  if (spillfd < 0 || (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
    complain(errno, "SIMBOARD_VCD %s", path);
    close(fd);
    if (spillfd >= 0)
      close(spillfd);
    return false;
  }
  dumpFd = fd;
  spillFd = spillfd;
  dumpPath = path;
  memset(levels, -1, sizeof levels);
  startNs = clockns();
  return true;
}

void waveformtouch(int pin) {
  if (dumpFd >= 0)
    touched[pin] = true;
}

void waveformchange(int pin, bool high) {
  if (dumpFd < 0 || levels[pin] == (high ? 1 : 0))
    return;
  touched[pin] = true;
  levels[pin] = high ? 1 : 0;
  long long stamp = clockns() - startNs;
  char line[48];
  if (stamp > lastStamp) {
    append(line, snprintf(line, sizeof line, "#%lld\n", stamp));
    lastStamp = stamp;
  }
  append(line,
         snprintf(line, sizeof line, "%c%c\n", high ? '1' : '0', wireid(pin)));
}

void waveformclose(void) {
  if (dumpFd < 0)
    return;
  // The end time gives the last change a length, so viewers show it.
  long long end = clockns() - startNs;
  if (end > lastStamp) {
    char stamp[32];
    append(stamp, snprintf(stamp, sizeof stamp, "#%lld\n", end));
  }
  char text[4096];
  int length = snprintf(text, sizeof text,
                        "$version simboard $end\n$timescale 1ns $end\n"
                        "$scope module board $end\n");
  for (int pin = 0; pin < BOARD_PINS; ++pin)
    if (touched[pin])
      length += snprintf(text + length, sizeof text - (size_t)length,
                         "$var wire 1 %c pin%d $end\n", wireid(pin), pin);
  length += snprintf(text + length, sizeof text - (size_t)length,
                     "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (int pin = 0; pin < BOARD_PINS; ++pin)
    if (touched[pin])
      length += snprintf(text + length, sizeof text - (size_t)length, "x%c\n",
                         wireid(pin));
  length += snprintf(text + length, sizeof text - (size_t)length, "$end\n");
  bool written = writequietly(dumpFd, text, (size_t)length);
  off_t spilled = lseek(spillFd, 0, SEEK_END);
  if (written && spilled > 0 && lseek(spillFd, 0, SEEK_SET) == 0) {
    ssize_t got;
    while (written && (got = read(spillFd, text, sizeof text)) > 0)
      written = writequietly(dumpFd, text, (size_t)got);
  }
  written = written && writequietly(dumpFd, body, bodyUsed);
  if (!written || close(dumpFd) != 0)
    complain(errno, "SIMBOARD_VCD %s", dumpPath);
  close(spillFd);
  dumpFd = spillFd = -1;
}
