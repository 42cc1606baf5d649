// SPDX-License-Identifier: ISC
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include "safeio.h"

namespace {

QuietOut trace = {-1, false, false};
const char *traceName;
bool traceMade;
unsigned long long dropped;
// A regular file's size limit, checked before each line so that the limit
// ends the trace on a whole line.
rlim_t sizeLimit = RLIM_INFINITY;

// stderr, when it is the trace, stays open for the board's messages.
void closetrace() {
  if (trace.fd != quietstderr()->fd)
    close(trace.fd);
  trace.fd = -1;
}

void stop(int error) {
  complain(0, "SIMBOARD_TRACE %s: %s; tracing stopped", traceName,
           strerror(error));
  closetrace();
}

} // namespace

bool traceopen(const char *setting, const struct stat *state, struct stat *file,
               bool *open) {
  *open = false;
  if (setting == nullptr || setting[0] == '\0' || trace.fd >= 0)
    return true;
  bool standard = strcmp(setting, "-") == 0;
  traceName = standard ? "-" : setting;
  if (standard) {
    const QuietOut *out = quietstderr();
    if (fstat(out->fd, file) != 0) {
      complain(errno, "SIMBOARD_TRACE -");
      return false;
    }
    if (samefile(file, state)) {
      complain(0, "SIMBOARD_TRACE -: is the state file");
      return false;
    }
    trace = *out;
  } else {
    // A pipe or a terminal opened here gets a description that never
    // blocks, so that a reader that stalls cannot hold up a pin change.
    int fd = openoutput("SIMBOARD_TRACE", setting,
                        O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600,
                        &traceMade);
    fd = outputfile(fd, "SIMBOARD_TRACE", traceName, state, nullptr, nullptr,
                    file);
    // Traces share a file; a waveform has its file to itself.
    if (fd >= 0 && (S_ISREG(file->st_mode) || S_ISFIFO(file->st_mode)) &&
        flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      complain(0,
               "SIMBOARD_TRACE %s: another program's waveform; left as it is",
               setting);
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      if (traceMade)
        unlink(setting);
      return false;
    }
    trace = {fd, false, false};
  }
  struct rlimit limit;
  if (S_ISREG(file->st_mode) && getrlimit(RLIMIT_FSIZE, &limit) == 0)
    sizeLimit = limit.rlim_cur;
  *open = true;
  return true;
}

void traceabandon(void) {
  if (trace.fd < 0)
    return;
  closetrace();
  if (traceMade)
    unlink(traceName);
}

bool tracing(void) {
  return trace.fd >= 0;
}

void traceput(const char *line, size_t length) {
  if (trace.fd < 0)
    return;
  if (sizeLimit != RLIM_INFINITY) {
    struct stat st;
    if (fstat(trace.fd, &st) == 0 && (rlim_t)st.st_size + length > sizeLimit) {
      stop(EFBIG);
      return;
    }
  }
  if (writenowait(&trace, line, length))
    return;
  if (errno == EAGAIN)
    ++dropped;
  else
    stop(errno);
}

void traceclose(void) {
  if (dropped > 0)
    complain(0,
             "SIMBOARD_TRACE %s: %llu line%s dropped: the reader did not "
             "keep up",
             traceName, dropped, dropped == 1 ? "" : "s");
  dropped = 0;
}
