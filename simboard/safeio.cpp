// SPDX-License-Identifier: ISC
#include "safeio.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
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

// Whose links and files an output may go through: the user's own and root's.
bool trusted(uid_t owner) {
  return owner == geteuid() || owner == 0;
}

// Opens a path that holds no symbolic link, failing should one appear on it
// meanwhile; where the kernel cannot tell, the file is checked afterwards.
int openplain(const char *path, int flags, mode_t mode) {
#ifdef SYS_openat2
  struct open_how how = {};
  how.flags = (uint64_t)(flags | O_NOFOLLOW);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS)
    return (int)fd;
#endif
  return open(path, flags | O_NOFOLLOW, mode);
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
  // The path as walked so far: each link on it is checked, then put in its
  // place by what it holds, so that what is opened at the end holds none.
  char walk[PATH_MAX];
  char target[PATH_MAX];
  char rest[PATH_MAX];
  if (snprintf(walk, sizeof walk, "%s", path) >= (int)sizeof walk) {
    complain(ENAMETOOLONG, "%s", setting);
    return -1;
  }
  struct stat step = {};
  bool found = false;
  bool magic = false;
  size_t end = 0;
  for (int links = 0;;) {
    size_t start = end;
    while (walk[start] == '/')
      ++start;
    end = start;
    while (walk[end] != '\0' && walk[end] != '/')
      ++end;
    size_t next = end;
    while (walk[next] == '/')
      ++next;
    bool last = walk[next] == '\0';
    if (end == start) {
      found = lstat(walk, &step) == 0;
      break;
    }
    char saved = walk[end];
    walk[end] = '\0';
    found = lstat(walk, &step) == 0;
    if (!found || !S_ISLNK(step.st_mode)) {
      walk[end] = saved;
      if (last || !found)
        break;
      continue;
    }
    if (!trusted(step.st_uid)) {
      complain(0, "%s %s: %s is another user's symbolic link; not followed",
               setting, path, walk);
      return -1;
    }
    // A link of /proc's at the end names a file the kernel holds, such as a
    // pipe on stdout, which only the kernel can follow.
    if (last) {
      char where[PATH_MAX];
      snprintf(where, sizeof where, "%.*s", (int)start, walk);
      struct statfs fs;
      if (statfs(start == 0 ? "." : where, &fs) == 0 &&
          fs.f_type == PROC_SUPER_MAGIC) {
        magic = true;
        break;
      }
    }
    ssize_t length = readlink(walk, target, sizeof target - 1);
    if (length < 0 || ++links > 40) {
      complain(length < 0 ? errno : ELOOP, "%s %s", setting, path);
      return -1;
    }
    target[length] = '\0';
    snprintf(rest, sizeof rest, "%s", saved != '\0' ? walk + end + 1 : "");
    // A relative link is read in its own directory.
    walk[start] = '\0';
    const char *slash = rest[0] != '\0' ? "/" : "";
    int total = target[0] == '/'
                    ? snprintf(walk, sizeof walk, "%s%s%s", target, slash, rest)
                    : snprintf(walk + start, sizeof walk - start, "%s%s%s",
                               target, slash, rest) +
                          (int)start;
    if (total >= (int)sizeof walk) {
      complain(ENAMETOOLONG, "%s %s", setting, path);
      return -1;
    }
    end = target[0] == '/' ? 0 : start;
  }
  // Another user's file is left as it is; a device, such as /dev/null, is
  // anyone's to write.
  if (found && !magic && (S_ISREG(step.st_mode) || S_ISFIFO(step.st_mode)) &&
      !trusted(step.st_uid)) {
    complain(0, "%s %s: another user's file; left as it is", setting, path);
    return -1;
  }
  int fd;
  if (magic)
    fd = open(walk, O_WRONLY | flags);
  else if (found)
    fd = openplain(walk, O_WRONLY | flags, 0);
  else {
    fd = openplain(walk, O_WRONLY | O_CREAT | O_EXCL | flags, mode);
    *created = fd >= 0;
  }
  fd = abovestdio(fd);
  if (fd < 0) {
    int error = errno;
    if (error == ENXIO && found && S_ISFIFO(step.st_mode))
      complain(0, "%s %s: a FIFO that no one reads; not opened", setting, path);
    else if (error == ELOOP)
      complain(0, "%s %s: a symbolic link appeared on the path; not followed",
               setting, path);
    else
      complain(error, "%s %s", setting, path);
    return -1;
  }
  struct stat opened;
  if (found && !magic &&
      (fstat(fd, &opened) != 0 || !samefile(&opened, &step))) {
    complain(0, "%s %s: replaced while it was opened; left as it is", setting,
             path);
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

static bool stderrMuted;

void mutestderr(void) {
  stderrMuted = true;
}

void complain(int error, const char *format, ...) {
  if (stderrMuted)
    return;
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
