#include "boardstate.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const char BOARD_MAGIC[8] = {'S', 'I', 'M', 'B', 'O', 'A', 'R', 'D'};
static const char STATE_NAME[] = "simboard.state";

static bool privatedir(const char *dir) {
  struct stat st;
  if (stat(dir, &st) != 0) {
    fprintf(stderr, "simboard: %s: %s\n", dir, strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fprintf(stderr,
            "simboard: %s: not a directory of this user's that only it can "
            "write to\n",
            dir);
    return false;
  }
  return true;
}

static bool makeprivatedir(const char *dir) {
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "simboard: %s: %s\n", dir, strerror(errno));
    return false;
  }
  return true;
}

// The default lives where no other user can plant a file or a link.
static bool defaultpath(char *path, size_t size) {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  int length;
  if (runtime != nullptr && runtime[0] == '/') {
    if (!privatedir(runtime))
      return false;
    length = snprintf(path, size, "%s/%s", runtime, STATE_NAME);
  } else {
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      fputs("simboard: set SIMBOARD_STATE, XDG_RUNTIME_DIR or HOME\n", stderr);
      return false;
    }
    char local[PATH_MAX];
    char dir[PATH_MAX];
    if (snprintf(local, sizeof local, "%s/.local", home) >= (int)sizeof local ||
        snprintf(dir, sizeof dir, "%s/state", local) >= (int)sizeof dir) {
      fputs("simboard: HOME too long\n", stderr);
      return false;
    }
    if (!makeprivatedir(local) || !makeprivatedir(dir) || !privatedir(dir))
      return false;
    length = snprintf(path, size, "%s/%s", dir, STATE_NAME);
  }
  if (length < 0 || (size_t)length >= size) {
    fputs("simboard: state path too long\n", stderr);
    return false;
  }
  return true;
}

static bool boardvalid(const char *path, int fd, off_t size) {
  BoardState header;
  if (size != (off_t)sizeof header) {
    fprintf(stderr,
            "simboard: %s: not a simboard state file (%lld bytes, not %zu); "
            "left as it is\n",
            path, (long long)size, sizeof header);
    return false;
  }
  if (pread(fd, &header, sizeof header, 0) != (ssize_t)sizeof header ||
      memcmp(header.magic, BOARD_MAGIC, sizeof BOARD_MAGIC) != 0 ||
      header.version != BOARD_VERSION || header.pinCount != BOARD_PINS) {
    fprintf(stderr,
            "simboard: %s: not a simboard state file of version %d; left as "
            "it is\n",
            path, BOARD_VERSION);
    return false;
  }
  return true;
}

static bool boardinit(const char *path, int fd) {
  BoardState fresh;
  memset(&fresh, 0, sizeof fresh);
  memcpy(fresh.magic, BOARD_MAGIC, sizeof BOARD_MAGIC);
  fresh.version = BOARD_VERSION;
  fresh.pinCount = BOARD_PINS;
  if (pwrite(fd, &fresh, sizeof fresh, 0) != (ssize_t)sizeof fresh) {
    fprintf(stderr, "simboard: %s: %s\n", path, strerror(errno));
    return false;
  }
  return true;
}

static int boardfile(const char *path) {
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP)
      fprintf(stderr, "simboard: %s: is a symbolic link; not followed\n", path);
    else
      fprintf(stderr, "simboard: %s: %s\n", path, strerror(errno));
    return -1;
  }
  // The lock makes one of several starting programs create the board.
  struct stat st;
  bool ready = flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0;
  if (!ready)
    fprintf(stderr, "simboard: %s: %s\n", path, strerror(errno));
  else if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "simboard: %s: not a regular file\n", path);
    ready = false;
  } else if (st.st_size == 0)
    ready = boardinit(path, fd);
  else
    ready = boardvalid(path, fd, st.st_size);
  if (!ready) {
    close(fd);
    return -1;
  }
  flock(fd, LOCK_UN);
  return fd;
}

BoardState *boardopen(void) {
  char path[PATH_MAX];
  const char *named = getenv("SIMBOARD_STATE");
  if (named != nullptr && named[0] != '\0') {
    if (snprintf(path, sizeof path, "%s", named) >= (int)sizeof path) {
      fputs("simboard: SIMBOARD_STATE too long\n", stderr);
      return nullptr;
    }
  } else if (!defaultpath(path, sizeof path))
    return nullptr;

  int fd = boardfile(path);
  if (fd < 0)
    return nullptr;
  void *map = mmap(nullptr, sizeof(BoardState), PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, 0);
  int error = errno;
  close(fd);
  if (map == MAP_FAILED) {
    fprintf(stderr, "simboard: %s: %s\n", path, strerror(error));
    return nullptr;
  }
  return static_cast<BoardState *>(map);
}
