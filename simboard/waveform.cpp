#include "waveform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "boardstate.h"

namespace {

// The header must list every wire before the first change, and which pins
// are touched is known only at exit, so the changes wait in a buffer and, when
// it fills, in an unnamed file beside the dump.
int dumpFd = -1;
int spillFd = -1;
const char *dumpPath;
long long startNs;
long long lastStamp;
signed char levels[BOARD_PINS];
bool touched[BOARD_PINS];
char body[4096];
size_t bodyUsed;

long long nowns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

char wireid(int pin) {
  return (char)('!' + pin);
}

bool writeall(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    data += written;
    size -= (size_t)written;
  }
  return true;
}

void spill() {
  if (!writeall(spillFd, body, bodyUsed))
    fprintf(stderr, "simboard: SIMBOARD_VCD %s: %s\n", dumpPath,
            strerror(errno));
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

int openspill(const char *path) {
  char dir[PATH_MAX];
  const char *slash = strrchr(path, '/');
  if (slash == nullptr)
    snprintf(dir, sizeof dir, ".");
  else if (slash == path)
    snprintf(dir, sizeof dir, "/");
  else
    snprintf(dir, sizeof dir, "%.*s", (int)(slash - path), path);
  return open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

} // namespace

bool waveformopen(const char *path) {
  if (path == nullptr || path[0] == '\0' || dumpFd >= 0)
    return true;
  if (strlen(path) >= PATH_MAX) {
    fputs("simboard: SIMBOARD_VCD too long\n", stderr);
    return false;
  }
  dumpFd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (dumpFd >= 0)
    spillFd = openspill(path);
  if (dumpFd < 0 || spillFd < 0) {
    fprintf(stderr, "simboard: SIMBOARD_VCD %s: %s\n", path, strerror(errno));
    if (dumpFd >= 0)
      close(dumpFd);
    dumpFd = -1;
    return false;
  }
  dumpPath = path;
  memset(levels, -1, sizeof levels);
  startNs = nowns();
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
  long long stamp = nowns() - startNs;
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
  long long end = nowns() - startNs;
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
  bool written = writeall(dumpFd, text, (size_t)length);
  off_t spilled = lseek(spillFd, 0, SEEK_END);
  if (written && spilled > 0 && lseek(spillFd, 0, SEEK_SET) == 0) {
    ssize_t got;
    while (written && (got = read(spillFd, text, sizeof text)) > 0)
      written = writeall(dumpFd, text, (size_t)got);
  }
  written = written && writeall(dumpFd, body, bodyUsed);
  if (!written || close(dumpFd) != 0)
    fprintf(stderr, "simboard: SIMBOARD_VCD %s: %s\n", dumpPath,
            strerror(errno));
  close(spillFd);
  dumpFd = spillFd = -1;
}
