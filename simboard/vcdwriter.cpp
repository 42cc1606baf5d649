// SPDX-License-Identifier: ISC
#include "vcdwriter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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
// only when its pin is first touched. A regular file is brought up to date at
// every change, so that the dump is whole at every instant, even when the
// process is killed: the header has room for every wire, and is rewritten in
// place by one write within the file's first page when a wire appears, and
// each change is written by one write whose text lies within a page, blanks
// filling the rest of the page before it. A kill cannot split a write within
// a page. That write ends with a closing timestamp, the time it was written,
// which the next write overwrites: whatever ends the process, the last change
// has a length. Any other file (a pipe, a terminal) gets it all at exit, so
// its changes are kept in memory. Either way it is whole, or empty and told
// once. One dump has one writer: a second program is refused it.
const size_t BODY_MAX = 16u << 20;
const size_t PAGE = 4096;
// The longest closing timestamp, with room to spare.
const size_t CLOSING_MAX = 32;

int dumpFd = -1;
bool rewritable;
const char *dumpPath;
long long startNs;
long long lastStamp;
long long behindMaxNs;
long long behindTold;
signed char startLevels[BOARD_PINS];
signed char levels[BOARD_PINS];
bool touched[BOARD_PINS];
// A pipe's changes, reserved once; only the pages used are ever backed.
char *body;
size_t bodyUsed;
// What a regular file holds: the header, out of date while headerStale, in
// headerRoom bytes, then the changes up to fileEnd, then a closing.
bool headerStale;
size_t headerRoom;
size_t fileEnd;

char wireid(int pin) {
  return (char)('!' + pin);
}

char levelchar(signed char level) {
  return level < 0 ? 'x' : level == 0 ? '0' : '1';
}

// The header: where the host fell behind the board's time, a comment that
// says so, which viewers read there and not always among the changes.
size_t header(char *text, size_t size, const bool *wires, long long behindNs) {
  int length = snprintf(text, size, "$version simboard $end\n");
  if (behindNs > 0)
    length += snprintf(text + length, size - (size_t)length,
                       "$comment the host ran up to %lld ns behind the "
                       "board's time, which the reads after made up $end\n",
                       behindNs);
  length += snprintf(text + length, size - (size_t)length,
                     "$timescale 1ns $end\n$scope module board $end\n");
  for (int pin = 0; pin < BOARD_PINS; ++pin)
    if (wires[pin])
      length += snprintf(text + length, size - (size_t)length,
                         "$var wire 1 %c pin%d $end\n", wireid(pin), pin);
  length += snprintf(text + length, size - (size_t)length,
                     "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (int pin = 0; pin < BOARD_PINS; ++pin)
    if (wires[pin])
      length += snprintf(text + length, size - (size_t)length, "%c%c\n",
                         levelchar(startLevels[pin]), wireid(pin));
  length += snprintf(text + length, size - (size_t)length, "$end\n");
  return (size_t)length;
}

// The room a header of every wire takes.
size_t fullheader() {
  bool all[BOARD_PINS];
  memset(all, 1, sizeof all);
  char text[PAGE];
  return header(text, sizeof text, all, LLONG_MAX);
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

long long stampnow() {
  return clockns() - startNs;
}

// The dump's end: a timestamp after the last change.
size_t closing(char *text, size_t size) {
  long long end = stampnow();
  if (end <= lastStamp)
    end = lastStamp + 1;
  return (size_t)snprintf(text, size, "#%lld\n", end);
}

// Brings a regular file up to date: the header if it is stale, then text (the
// new changes) and a new closing, over the old one.
void update(const char *text, size_t length) {
  if (headerStale || behindTold != behindMaxNs) {
    // The header's room is filled with blank lines of up to 64 characters.
    char head[PAGE];
    size_t size = header(head, sizeof head, touched, behindMaxNs);
    memset(head + size, ' ', headerRoom - size);
    for (size_t at = size + 63; at < headerRoom; at += 64)
      head[at] = '\n';
    head[headerRoom - 1] = '\n';
    if (!writeat(head, headerRoom, 0)) {
      fail(errno, nullptr);
      return;
    }
    headerStale = false;
    behindTold = behindMaxNs;
  }
  char out[PAGE];
  if (length > PAGE - CLOSING_MAX) {
    fail(0, "a change too long");
    return;
  }
  memcpy(out, text, length);
  size_t size = length + closing(out + length, sizeof out - length);
  if (fileEnd - headerRoom + size > BODY_MAX) {
    fail(0, "more than 16 MiB of changes");
    return;
  }
  // Blanks over the old closing to the end of its page, in a write of their
  // own within that page: the closing is missing only between the two.
  if (fileEnd / PAGE != (fileEnd + size - 1) / PAGE) {
    char blanks[PAGE];
    size_t count = PAGE - fileEnd % PAGE;
    memset(blanks, ' ', count);
    blanks[count - 1] = '\n';
    if (!writeat(blanks, count, (off_t)fileEnd)) {
      fail(errno, nullptr);
      return;
    }
    fileEnd += count;
  }
  if (!writeat(out, size, (off_t)fileEnd)) {
    fail(errno, nullptr);
    return;
  }
  fileEnd += length;
}

// A wire for the pin, if it has none yet: the header is then out of date.
void addwire(int pin) {
  if (touched[pin])
    return;
  touched[pin] = true;
  headerStale = true;
}

// Adds a pipe's change to the body.
bool append(const char *text, size_t length) {
  if (bodyUsed + length > BODY_MAX) {
    fail(0, "more than 16 MiB of changes");
    return false;
  }
  memcpy(body + bodyUsed, text, length);
  bodyUsed += length;
  return true;
}

} // namespace

// The dump is emptied only once it is known to be neither the state file
// nor the trace.
bool vcdopen(const char *path, const struct stat *state,
             const struct stat *trace, const signed char known[BOARD_PINS]) {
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
  memcpy(startLevels, known, sizeof startLevels);
  memcpy(levels, known, sizeof levels);
  headerRoom = rewritable ? fullheader() : 0;
  fileEnd = headerRoom;
  dumpFd = fd;
  dumpPath = path;
  startNs = clockns();
  return true;
}

void vcdtouch(int pin) {
  if (dumpFd < 0 || touched[pin])
    return;
  addwire(pin);
  if (rewritable)
    update("", 0);
}

void vcdchange(int pin, bool high, long long atNs) {
  if (dumpFd < 0)
    return;
  if (levels[pin] == (high ? 1 : 0)) {
    vcdtouch(pin);
    return;
  }
  addwire(pin);
  levels[pin] = high ? 1 : 0;
  long long stamp = (atNs != 0 ? atNs : clockns()) - startNs;
  char change[48];
  int length = 0;
  if (stamp > lastStamp) {
    length = snprintf(change, sizeof change, "#%lld\n", stamp);
    lastStamp = stamp;
  }
  length += snprintf(change + length, sizeof change - (size_t)length, "%c%c\n",
                     high ? '1' : '0', wireid(pin));
  if (rewritable)
    update(change, (size_t)length);
  else
    append(change, (size_t)length);
}

void vcdbehind(long long behindNs) {
  if (behindNs > behindMaxNs)
    behindMaxNs = behindNs;
}

void vcdclose(void) {
  if (dumpFd < 0)
    return;
  // The end time gives the last change its length, so viewers show it.
  if (rewritable) {
    update("", 0);
  } else {
    char text[PAGE];
    size_t size = header(text, sizeof text, touched, behindMaxNs);
    char end[CLOSING_MAX];
    size_t endSize = closing(end, sizeof end);
    if (!writequietly(dumpFd, text, size) ||
        !writequietly(dumpFd, body, bodyUsed) ||
        !writequietly(dumpFd, end, endSize)) {
      fail(errno, nullptr);
      return;
    }
  }
  if (dumpFd >= 0 && close(dumpFd) != 0)
    complain(errno, "SIMBOARD_VCD %s", dumpPath);
  dumpFd = -1;
}
