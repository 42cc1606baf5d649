// SPDX-License-Identifier: ISC
#include "safeio.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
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

namespace {

// One attempt at the whole of data, or the rest of it when waiting is
// allowed.
ssize_t attempt(const QuietOut *out, const void *data, size_t size) {
  if (out->socket)
    return send(out->fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (out->polled) {
    struct pollfd ready = {out->fd, POLLOUT, 0};
    if (poll(&ready, 1, 0) == 0) {
      errno = EAGAIN;
      return -1;
    }
  }
  return write(out->fd, data, size);
}

// The signals a write may raise are held back for its length; the ones it
// raised, and that were not pending before, are then taken. Only a write
// that may wait goes on after a short count: any other stops there.
bool guarded(const QuietOut *out, const void *data, size_t size, bool wait) {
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
    ssize_t count = attempt(out, at, size);
    if (count <= 0 || (!wait && (size_t)count < size)) {
      if (count >= 0)
        errno = count == 0 ? EIO : EAGAIN;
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
  // Only what was not held before is let go: the old mask put back through
  // the C library would let go of signals 32 and 33, which it leaves out of
  // every mask it sets, and a program may hold them.
  sigset_t added;
  sigemptyset(&added);
  for (int signo : raised)
    if (sigismember(&saved, signo) == 0)
      sigaddset(&added, signo);
  sigprocmask(SIG_UNBLOCK, &added, nullptr);
  errno = error;
  return written;
}

// Whether a name owned by owner, in the directory dir describes, is one the
// kernel's protections refuse: in a sticky directory that others can write
// to, owned by neither this user nor the directory's owner.
bool foreign(uid_t owner, const struct stat *dir) {
  return (dir->st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
         owner != geteuid() && owner != dir->st_uid;
}

} // namespace

bool writequietly(int fd, const void *data, size_t size) {
  const QuietOut out = {fd, false, false};
  return guarded(&out, data, size, true);
}

bool writenowait(const QuietOut *out, const void *data, size_t size) {
  return guarded(out, data, size, false);
}

const QuietOut *quietstderr(void) {
  static QuietOut out = {-1, false, false};
  if (out.fd >= 0)
    return &out;
  out = {STDERR_FILENO, false, false};
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0 || S_ISREG(st.st_mode) ||
      S_ISBLK(st.st_mode))
    return &out;
  if (S_ISSOCK(st.st_mode)) {
    out.socket = true;
    return &out;
  }
  // Setting O_NONBLOCK on stderr itself would change it for every program
  // that shares it.
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", STDERR_FILENO);
  int own = abovestdio(
      open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (own >= 0)
    out.fd = own;
  else
    out.polled = true;
  return &out;
}

int openoutput(const char *setting, const char *path, int flags, mode_t mode,
               bool *created) {
  *created = false;
  char name[PATH_MAX];
  size_t length = strlen(path);
  if (length >= sizeof name) {
    complain(ENAMETOOLONG, "%s", setting);
    return -1;
  }
  // Each step of the path in turn, in the directory the steps before it
  // lead to.
  struct stat dir = {};
  bool last = false;
  bool followable = true;
  for (size_t start = 0, end = 0; start < length; start = end) {
    while (start < length && path[start] == '/')
      ++start;
    if (start == length)
      break;
    for (end = start; end < length && path[end] != '/';)
      ++end;
    memcpy(name, path, start);
    name[start] = '\0';
    if (stat(start == 0 ? "." : name, &dir) != 0)
      break; // the open below tells why
    memcpy(name, path, end);
    name[end] = '\0';
    struct stat step;
    bool link = lstat(name, &step) == 0 && S_ISLNK(step.st_mode);
    if (link && foreign(step.st_uid, &dir)) {
      complain(0,
               "%s %s: %s is another user's symbolic link in a sticky "
               "directory; not followed",
               setting, path, name);
      return -1;
    }
    last = end == length;
    followable = link;
  }
  // A link put in place of a checked name is not followed.
  bool shared =
      last && (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  if (shared && !followable)
    flags |= O_NOFOLLOW;
  int fd = open(path, O_WRONLY | flags);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | flags, mode);
    *created = fd >= 0;
  }
  fd = abovestdio(fd);
  if (fd < 0) {
    if (errno == ELOOP && shared)
      complain(0, "%s %s: a symbolic link in a sticky directory; not followed",
               setting, path);
    else
      complain(errno, "%s %s", setting, path);
    return -1;
  }
  struct stat st;
  if (!*created && shared && fstat(fd, &st) == 0 &&
      (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) &&
      foreign(st.st_uid, &dir)) {
    complain(0,
             "%s %s: another user's file in a sticky directory; left as it "
             "is",
             setting, path);
    close(fd);
    return -1;
  }
  return fd;
}

bool samefile(const struct stat *a, const struct stat *b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

int outputfile(int fd, const char *setting, const char *name,
               const struct stat *state, const struct stat *other,
               const char *otherSetting, struct stat *st) {
  if (fd < 0)
    return -1;
  if (fstat(fd, st) != 0) {
    complain(errno, "%s %s", setting, name);
    close(fd);
    return -1;
  }
  if (samefile(st, state)) {
    complain(0, "%s %s: is the state file", setting, name);
    close(fd);
    return -1;
  }
  // Two outputs may share a device, such as /dev/null or a terminal.
  if (other != nullptr && !S_ISCHR(st->st_mode) && samefile(st, other)) {
    complain(0, "%s %s: is the %s file too", setting, name, otherSetting);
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
    (void)writenowait(quietstderr(), line, (size_t)length);
}
