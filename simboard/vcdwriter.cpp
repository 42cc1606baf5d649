// SPDX-License-Identifier: ISC
#include "vcdwriter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "boardstate.h"
#include "clockns.h"
#include "safeio.h"

namespace {

// The header lists every wire before the first change, and a wire appears
// only when its pin is first touched, so the changes are kept in memory. A
// regular file is brought up to date at every change, so that the dump is
// whole at every instant, even when the process is killed: the header has
// room for every wire, and is rewritten in place by one write within the
// file's first page when a wire appears, and each change is appended by one
// write whose text lies within a page, blanks filling the rest of the page
// before it. A kill cannot split a write within a page. Any other file (a
// pipe, a terminal) gets it all at exit. Either way it is whole, or empty
// and told once. One dump has one writer: a second program is refused it.
const size_t BODY_MAX = 16u << 20;
const size_t PAGE = 4096;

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
// What the file holds: the header, out of date while headerStale, in
// headerRoom bytes, then bodyWritten bytes of the body.
bool headerStale;
size_t headerRoom;
size_t bodyWritten;

char wireid(int pin) {
  return (char)('!' + pin);
}

size_t header(char *text, size_t size, const bool *wires) {
  int length = snprintf(text, size,
                        "$version simboard $end\n$timescale 1ns $end\n"
                        "$scope module board $end\n");
  for (int pin = 0; pin < BOARD_PINS; ++pin)
    if (wires[pin])
      length += snprintf(text + length, size - (size_t)length,
                         "$var wire 1 %c pin%d $end\n", wireid(pin), pin);
  length += snprintf(text + length, size - (size_t)length,
                     "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (int pin = 0; pin < BOARD_PINS; ++pin)
    if (wires[pin])
      length +=
          snprintf(text + length, size - (size_t)length, "x%c\n", wireid(pin));
  length += snprintf(text + length, size - (size_t)length, "$end\n");
  return (size_t)length;
}

// The room a header of every wire takes.
size_t fullheader() {
  bool all[BOARD_PINS];
  memset(all, 1, sizeof all);
  char text[PAGE];
  return header(text, sizeof text, all);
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
  if (headerStale) {
    // The header's room is filled with blank lines of up to 64 characters.
    char text[PAGE];
    size_t size = header(text, sizeof text, touched);
    memset(text + size, ' ', headerRoom - size);
    for (size_t at = size + 63; at < headerRoom; at += 64)
      text[at] = '\n';
    text[headerRoom - 1] = '\n';
    if (!writeat(text, headerRoom, 0)) {
      fail(errno, nullptr);
      return;
    }
    headerStale = false;
  }
  if (bodyWritten < bodyUsed &&
      !writeat(body + bodyWritten, bodyUsed - bodyWritten,
               (off_t)(headerRoom + bodyWritten))) {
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
  headerStale = true;
}

// Adds text, one change with its timestamp, to the body; in a regular file
// it starts a new page when it would end past the one it starts in.
bool append(const char *text, size_t length) {
  size_t at = headerRoom + bodyUsed;
  size_t blanks = rewritable && at / PAGE != (at + length - 1) / PAGE
                      ? PAGE - at % PAGE
                      : 0;
  if (bodyUsed + blanks + length > BODY_MAX) {
    fail(0, "more than 16 MiB of changes");
    return false;
  }
  memset(body + bodyUsed, ' ', blanks);
  if (blanks > 0)
    body[bodyUsed + blanks - 1] = '\n';
  memcpy(body + bodyUsed + blanks, text, length);
  bodyUsed += blanks + length;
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
  // A FIFO that no one reads is refused rather than waited for; at exit the
  // dump waits for its reader, as any writer would.
  int fd = openoutput("SIMBOARD_VCD", path, O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      0644, &made);
  struct stat st;
  fd =
      outputfile(fd, "SIMBOARD_VCD", path, state, trace, "SIMBOARD_TRACE", &st);
  if (fd >= 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) &&
      flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    complain(0,
             "SIMBOARD_VCD %s: another program writes or traces to it; left "
             "as it is",
             path);
    close(fd);
    fd = -1;
  }
  if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    complain(errno, "SIMBOARD_VCD %s", path);
    close(fd);
    fd = -1;
  }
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
  headerRoom = rewritable ? fullheader() : 0;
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
  char change[48];
  int length = 0;
  if (stamp > lastStamp) {
    length = snprintf(change, sizeof change, "#%lld\n", stamp);
    lastStamp = stamp;
  }
  length += snprintf(change + length, sizeof change - (size_t)length, "%c%c\n",
                     high ? '1' : '0', wireid(pin));
  if (append(change, (size_t)length) && rewritable)
    update();
}

void vcdclose(void) {
  if (dumpFd < 0)
    return;
  // The end time gives the last change a length, so viewers show it.
  long long end = clockns() - startNs;
  if (end > lastStamp) {
    char stamp[32];
    int length = snprintf(stamp, sizeof stamp, "#%lld\n", end);
    if (!append(stamp, (size_t)length))
      return;
  }
  if (rewritable) {
    update();
  } else {
    char text[PAGE];
    size_t size = header(text, sizeof text, touched);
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
