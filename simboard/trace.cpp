// SPDX-License-Identifier: ISC
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "safeio.h"

namespace {

int traceFd = -1;
const char *traceName;
// A regular file's size limit, checked before each line so that the limit
// ends the trace on a whole line.
rlim_t sizeLimit = RLIM_INFINITY;

// A pipe gets a description of its own that never blocks, so that a reader
// that stalls cannot hold up a pin change.
int nonblockingpipe(int fd) {
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own < 0)
    return fd;
  close(fd);
  return abovestdio(own);
}

void stop(int error) {
  complain(0, "SIMBOARD_TRACE %s: %s; tracing stopped", traceName,
           strerror(error));
  close(traceFd);
  traceFd = -1;
}

} // namespace

bool traceopen(const char *setting, const struct stat *state) {
  if (setting == nullptr || setting[0] == '\0' || traceFd >= 0)
    return true;
  bool standard = strcmp(setting, "-") == 0;
  traceName = standard ? "-" : setting;
  int fd = standard ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)
                    : abovestdio(open(setting,
                                      O_WRONLY | O_CREAT | O_APPEND |
                                          O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                      0600));
  struct stat st;
  fd = outputfile(fd, "SIMBOARD_TRACE", traceName, state, &st);
  if (fd < 0)
    return false;
  if (S_ISFIFO(st.st_mode) && standard)
    fd = nonblockingpipe(fd);
  struct rlimit limit;
  if (S_ISREG(st.st_mode) && getrlimit(RLIMIT_FSIZE, &limit) == 0)
    sizeLimit = limit.rlim_cur;
  traceFd = fd;
  return true;
}

bool tracing(void) {
  return traceFd >= 0;
}

void traceput(const char *line, size_t length) {
  if (traceFd < 0)
    return;
  if (sizeLimit != RLIM_INFINITY) {
    struct stat st;
    if (fstat(traceFd, &st) == 0 && (rlim_t)st.st_size + length > sizeLimit) {
      stop(EFBIG);
      return;
    }
  }
  if (!writequietly(traceFd, line, length))
    stop(errno);
}
