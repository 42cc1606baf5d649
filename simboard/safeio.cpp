// SPDX-License-Identifier: ISC
#include "safeio.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int abovestdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO)
    return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int error = errno;
  close(fd);
  errno = error;
  return moved;
}

// The signals a write may raise are held back for its length; the ones it
// raised, and that were not pending before, are then taken.
bool writequietly(int fd, const void *data, size_t size) {
  sigset_t quiet;
  sigset_t saved;
  sigset_t pending;
  sigemptyset(&quiet);
  sigaddset(&quiet, SIGPIPE);
  sigaddset(&quiet, SIGXFSZ);
  sigprocmask(SIG_BLOCK, &quiet, &saved);
  sigpending(&pending);
  const char *at = static_cast<const char *>(data);
  bool written = true;
  while (size > 0) {
    ssize_t count = write(fd, at, size);
    if (count <= 0) {
      if (count == 0)
        errno = EIO;
      written = false;
      break;
    }
    at += count;
    size -= (size_t)count;
  }
  int error = errno;
  static const int raised[] = {SIGPIPE, SIGXFSZ};
  for (int signo : raised)
    if (!written && sigismember(&pending, signo) == 0) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signo);
      const struct timespec now = {0, 0};
      while (sigtimedwait(&one, nullptr, &now) == signo)
        ;
    }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  errno = error;
  return written;
}

int outputfile(int fd, const char *setting, const char *name,
               const struct stat *state, struct stat *st) {
  if (fd < 0 || fstat(fd, st) != 0) {
    complain(errno, "%s %s", setting, name);
    if (fd >= 0)
      close(fd);
    return -1;
  }
  if (st->st_dev == state->st_dev && st->st_ino == state->st_ino) {
    complain(0, "%s %s: is the state file", setting, name);
    close(fd);
    return -1;
  }
  return fd;
}

void complain(int error, const char *format, ...) {
  char message[768];
  va_list arguments;
  va_start(arguments, format);
  // The analyzer loses va_start in the fortified vsnprintf.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  char line[1024];
  int length =
      snprintf(line, sizeof line, "simboard: %s%s%s\n", message,
               error != 0 ? ": " : "", error != 0 ? strerror(error) : "");
  if (length >= (int)sizeof line) {
    length = (int)sizeof line - 1;
    line[length - 1] = '\n';
  }
  if (length > 0)
    (void)writequietly(STDERR_FILENO, line, (size_t)length);
}
