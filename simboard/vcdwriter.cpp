// SPDX-License-Identifier: ISC
#include "vcdwriter.h"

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

// The header lists every wire before the first change, and a wire appears
// only when its pin is first touched, so the changes are kept in memory. A
// regular file is brought up to date at every change, rewritten whole when
// a wire appears, so that the dump is whole even when the process then dies
// of a signal; any other file (a pipe, a terminal) gets it all at exit.
// Either way it is whole, or empty and told once.
const size_t BODY_MAX = 16u << 20;

int dumpFd = -1;
bool rewritable;
const char *dumpPath;
long long startNs;
long long lastStamp;
signed char levels[BOARD_PINS];
bool touched[BOARD_PINS];
// Reserved once, and only the pages used are ever backed.
char *body;
size_t bodyUsed;
// What the file holds: a header of headerSize bytes, then bodyWritten bytes
// of the body; headerSize is 0 when a wire appeared since.
size_t headerSize;
size_t bodyWritten;

char wireid(int pin) {
  return (char)('!' + pin);
}

size_t header(char *text, size_t size) {
  int length = snprintf(text, size,
                        "$version simboard $end\n$timescale 1ns $end\n"
                        "$scope module board $end\n");
  for (int pin = 0; pin < BOARD_PINS; ++pin)
    if (touched[pin])
      length += snprintf(text + length, size - (size_t)length,
                         "$var wire 1 %c pin%d $end\n", wireid(pin), pin);
  length += snprintf(text + length, size - (size_t)length,
                     "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (int pin = 0; pin < BOARD_PINS; ++pin)
    if (touched[pin])
      length +=
          snprintf(text + length, size - (size_t)length, "x%c\n", wireid(pin));
  length += snprintf(text + length, size - (size_t)length, "$end\n");
  return (size_t)length;
}

// No dump rather than part of one.
void fail(int error, const char *why) {
  if (rewritable && ftruncate(dumpFd, 0) != 0)
    why = "cannot be emptied after a failed write";
  // What reached a pipe cannot be taken back.
  complain(0, "SIMBOARD_VCD %s: %s; %s", dumpPath,
           why != nullptr ? why : strerror(error),
           rewritable ? "no waveform written" : "waveform cut short");
  close(dumpFd);
  dumpFd = -1;
}

bool writeat(const char *data, size_t size, off_t offset) {
  if (lseek(dumpFd, offset, SEEK_SET) != offset)
    return false;
  return writequietly(dumpFd, data, size);
}

// Brings a regular file up to date.
void update() {
  if (headerSize == 0) {
    char text[4096];
    size_t size = header(text, sizeof text);
    if (!writeat(text, size, 0)) {
      fail(errno, nullptr);
      return;
    }
    headerSize = size;
    bodyWritten = 0;
  }
  if (bodyWritten < bodyUsed &&
      !writeat(body + bodyWritten, bodyUsed - bodyWritten,
               (off_t)(headerSize + bodyWritten))) {
    fail(errno, nullptr);
    return;
  }
  bodyWritten = bodyUsed;
}

// A wire for the pin, if it has none yet: the header is then out of date.
void addwire(int pin) {
  if (touched[pin])
    return;
  touched[pin] = true;
  headerSize = 0;
}

bool append(const char *text, int length) {
  if (length <= 0)
    return true;
  if (bodyUsed + (size_t)length > BODY_MAX) {
    fail(0, "more than 16 MiB of changes");
    return false;
  }
  memcpy(body + bodyUsed, text, (size_t)length);
  bodyUsed += (size_t)length;
  return true;
}

} // namespace

// The dump is emptied only once it is known to be neither the state file
// nor the trace.
bool vcdopen(const char *path, const struct stat *state,
             const struct stat *trace) {
  if (path == nullptr || path[0] == '\0' || dumpFd >= 0)
    return true;
  bool made;
  int fd = openoutput("SIMBOARD_VCD", path, O_NOCTTY | O_CLOEXEC, 0644, &made);
  struct stat st;
  fd =
      outputfile(fd, "SIMBOARD_VCD", path, state, trace, "SIMBOARD_TRACE", &st);
  if (fd < 0) {
    if (made)
      unlink(path);
    return false;
  }
  void *reserved = mmap(nullptr, BODY_MAX, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  rewritable = S_ISREG(st.st_mode);
  if (reserved == MAP_FAILED || (rewritable && ftruncate(fd, 0) != 0)) {
    complain(errno, "SIMBOARD_VCD %s", path);
    close(fd);
    if (made)
      unlink(path);
    if (reserved != MAP_FAILED)
      munmap(reserved, BODY_MAX);
    return false;
  }
  body = static_cast<char *>(reserved);
  dumpFd = fd;
  dumpPath = path;
  memset(levels, -1, sizeof levels);
  startNs = clockns();
  return true;
}

void vcdtouch(int pin) {
  if (dumpFd < 0 || touched[pin])
    return;
  addwire(pin);
  if (rewritable)
    update();
}

void vcdchange(int pin, bool high) {
  if (dumpFd < 0 || levels[pin] == (high ? 1 : 0))
    return;
  addwire(pin);
  levels[pin] = high ? 1 : 0;
  long long stamp = clockns() - startNs;
  char line[48];
  if (stamp > lastStamp) {
    if (!append(line, snprintf(line, sizeof line, "#%lld\n", stamp)))
      return;
    lastStamp = stamp;
  }
  if (append(line, snprintf(line, sizeof line, "%c%c\n", high ? '1' : '0',
                            wireid(pin))) &&
      rewritable)
    update();
}

void vcdclose(void) {
  if (dumpFd < 0)
    return;
  // The end time gives the last change a length, so viewers show it.
  long long end = clockns() - startNs;
  if (end > lastStamp) {
    char stamp[32];
    if (!append(stamp, snprintf(stamp, sizeof stamp, "#%lld\n", end)))
      return;
  }
  if (rewritable) {
    update();
  } else {
    char text[4096];
    size_t size = header(text, sizeof text);
    if (!writequietly(dumpFd, text, size) ||
        !writequietly(dumpFd, body, bodyUsed)) {
      fail(errno, nullptr);
      return;
    }
  }
  if (dumpFd >= 0 && close(dumpFd) != 0)
    complain(errno, "SIMBOARD_VCD %s", dumpPath);
  dumpFd = -1;
}
