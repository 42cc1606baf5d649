// SPDX-License-Identifier: ISC
#include "boardstate.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "safeio.h"

static const char BOARD_MAGIC[8] = {'S', 'I', 'M', 'B', 'O', 'A', 'R', 'D'};
static const char STATE_NAME[] = "simboard.state";

// Whether dir, and every directory on the way to it, is this user's or
// root's, and none can be changed by anyone else: a directory others may
// write to is passed through only when it is sticky, and a dir that holds
// the board is writable by its owner alone. Links on the way are followed,
// so each directory the board program enters is checked as it is. The
// resolved path is left in real.
static bool trusteddir(const char *dir, char *real, bool holdsboard) {
  // Another user's link is not followed, even to a directory that passes.
  char step[PATH_MAX];
  for (size_t end = 1; dir[end - 1] != '\0'; ++end) {
    if (dir[end] != '/' && dir[end] != '\0')
      continue;
    snprintf(step, sizeof step, "%.*s", (int)end, dir);
    struct stat st;
    if (lstat(step, &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != 0 &&
        st.st_uid != geteuid()) {
      complain(0, "%s: another user's symbolic link; set SIMBOARD_STATE", step);
      return false;
    }
  }
  if (realpath(dir, real) == nullptr) {
    complain(errno, "%s", dir);
    return false;
  }
  size_t length = strlen(real);
  // "/" first, then each directory below it.
  for (size_t end = 1;;) {
    snprintf(step, sizeof step, "%.*s", (int)end, real);
    bool last = end >= length;
    struct stat st;
    bool shared = true;
    if (lstat(step, &st) == 0) {
      bool open = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      shared = !S_ISDIR(st.st_mode) ||
               (st.st_uid != geteuid() && st.st_uid != 0) ||
               (open && ((last && holdsboard) || (st.st_mode & S_ISVTX) == 0));
    }
    if (shared) {
      complain(0,
               "%s: not a directory of this user's or root's that only its "
               "owner can write to; set SIMBOARD_STATE",
               step);
      return false;
    }
    if (last)
      return true;
    size_t next = end == 1 ? 1 : end + 1;
    while (next < length && real[next] != '/')
      ++next;
    end = next;
  }
}

// A directory of the default path, made when missing for a writer.
static bool enterdir(BoardAccess access, const char *dir, char *real,
                     bool *missing, bool holdsboard) {
  if (access == BOARD_WRITE && mkdir(dir, 0700) != 0 && errno != EEXIST) {
    complain(errno, "%s", dir);
    return false;
  }
  struct stat st;
  if (access == BOARD_READ && lstat(dir, &st) != 0 && errno == ENOENT) {
    *missing = true;
    return true;
  }
  return trusteddir(dir, real, holdsboard);
}

// The default lives where no other user can plant a file or a link, nor has
// a say in it: root with another user's HOME (sudo -E) is refused. Only a
// writer makes the directories.
static bool defaultpath(BoardAccess access, char *path, size_t size) {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  char real[PATH_MAX];
  int length;
  if (runtime != nullptr && runtime[0] == '/') {
    if (!trusteddir(runtime, real, true))
      return false;
    length = snprintf(path, size, "%s/%s", real, STATE_NAME);
  } else {
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      complain(0, "set SIMBOARD_STATE, XDG_RUNTIME_DIR or HOME");
      return false;
    }
    char local[PATH_MAX];
    char dir[PATH_MAX];
    // HOME and ~/.local are on the way to the board, not its directory.
    if (!trusteddir(home, real, false))
      return false;
    if (snprintf(local, sizeof local, "%s/.local", real) >= (int)sizeof local) {
      complain(0, "HOME too long");
      return false;
    }
    bool missing = false;
    if (!enterdir(access, local, real, &missing, false))
      return false;
    if (snprintf(dir, sizeof dir, "%s/state", missing ? local : real) >=
        (int)sizeof dir) {
      complain(0, "HOME too long");
      return false;
    }
    if (!missing && !enterdir(access, dir, real, &missing, true))
      return false;
    length = snprintf(path, size, "%s/%s", missing ? dir : real, STATE_NAME);
  }
  if (length < 0 || (size_t)length >= size) {
    complain(0, "state path too long");
    return false;
  }
  return true;
}

static bool boardvalid(const char *path, int fd, const struct stat *st) {
  BoardState header;
  if (!S_ISREG(st->st_mode)) {
    complain(0, "%s: not a regular file; left as it is", path);
    return false;
  }
  if (st->st_size != (off_t)sizeof header) {
    complain(0,
             "%s: not a simboard state file (%lld bytes, not %zu); left as it "
             "is",
             path, (long long)st->st_size, sizeof header);
    return false;
  }
  if (pread(fd, &header, sizeof header, 0) != (ssize_t)sizeof header ||
      memcmp(header.magic, BOARD_MAGIC, sizeof BOARD_MAGIC) != 0 ||
      header.version != BOARD_VERSION || header.pinCount != BOARD_PINS) {
    complain(0, "%s: not a simboard state file of version %d; left as it is",
             path, BOARD_VERSION);
    return false;
  }
  return true;
}

// A new board is written whole as a file with no name, then linked into
// place: nothing is left behind whatever ends the process, and link never
// replaces a file that appeared meanwhile.
static bool boardcreate(const char *path) {
  char dir[PATH_MAX];
  const char *slash = strrchr(path, '/');
  if (slash == nullptr)
    snprintf(dir, sizeof dir, ".");
  else if (slash == path)
    snprintf(dir, sizeof dir, "/");
  else if (snprintf(dir, sizeof dir, "%.*s", (int)(slash - path), path) >=
           (int)sizeof dir) {
    complain(0, "%s: path too long", path);
    return false;
  }
  int fd = abovestdio(open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd < 0) {
    complain(errno, "%s", path);
    return false;
  }
  BoardState fresh;
  memset(&fresh, 0, sizeof fresh);
  memcpy(fresh.magic, BOARD_MAGIC, sizeof BOARD_MAGIC);
  fresh.version = BOARD_VERSION;
  fresh.pinCount = BOARD_PINS;
  for (int pin = 0; pin < BOARD_PINS; ++pin)
    fresh.pins[pin].level = boardpoweron(pin);
  bool made = fchmod(fd, 0600) == 0 && writequietly(fd, &fresh, sizeof fresh);
  // Linking a descriptor by itself needs a capability; through /proc it
  // needs none.
  if (made && linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) != 0 &&
      errno != EEXIST) {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0 &&
        errno != EEXIST)
      made = false;
  }
  int error = errno;
  close(fd);
  if (!made)
    complain(error, "%s", path);
  return made;
}

static int boardfile(BoardAccess access, const char *path) {
  int flags = (access == BOARD_WRITE ? O_RDWR : O_RDONLY) | O_NOFOLLOW |
              O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int fd = abovestdio(open(path, flags));
  if (fd < 0 && errno == ENOENT && access == BOARD_WRITE) {
    if (!boardcreate(path))
      return -1;
    fd = abovestdio(open(path, flags));
  }
  if (fd < 0) {
    if (errno == ELOOP)
      complain(0, "%s: is a symbolic link; not followed", path);
    else if (errno == ENOENT && access == BOARD_READ)
      complain(0, "%s: no board yet", path);
    else
      complain(errno, "%s", path);
  }
  return fd;
}

// Another user, or anyone who may write the file, could drive the pins or
// cut the file short under a running program.
static bool boardowned(const char *path, const struct stat *st) {
  if (st->st_uid != geteuid()) {
    complain(0, "%s: owned by another user; left as it is", path);
    return false;
  }
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    complain(0, "%s: writable by group or others; left as it is", path);
    return false;
  }
  return true;
}

BoardState *boardopen(BoardAccess access, struct stat *file) {
  char path[PATH_MAX];
  const char *named = getenv("SIMBOARD_STATE");
  if (named != nullptr && named[0] != '\0') {
    if (snprintf(path, sizeof path, "%s", named) >= (int)sizeof path) {
      complain(0, "SIMBOARD_STATE too long");
      return nullptr;
    }
  } else if (!defaultpath(access, path, sizeof path))
    return nullptr;

  int fd = boardfile(access, path);
  if (fd < 0)
    return nullptr;
  if (fstat(fd, file) != 0) {
    complain(errno, "%s", path);
    close(fd);
    return nullptr;
  }
  if (!boardvalid(path, fd, file) ||
      (access == BOARD_WRITE && !boardowned(path, file))) {
    close(fd);
    return nullptr;
  }
  // A look takes a copy, which no one can cut short.
  if (access == BOARD_READ) {
    static BoardState copy;
    ssize_t got = pread(fd, &copy, sizeof copy, 0);
    int error = errno;
    close(fd);
    if (got != (ssize_t)sizeof copy) {
      complain(got < 0 ? error : 0, "%s: %s", path,
               got < 0 ? "cannot be read" : "cut short while read");
      return nullptr;
    }
    return &copy;
  }
  void *map = mmap(nullptr, sizeof(BoardState), PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, 0);
  int error = errno;
  close(fd);
  if (map == MAP_FAILED) {
    complain(error, "%s", path);
    return nullptr;
  }
  return static_cast<BoardState *>(map);
}
