// The lock that lets one service run per gateway, and its directory.
#include "app/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/app/options.h"
#include "lib/log/log.h"

namespace {

enum { PID_TEXT_SIZE = 16, LOCKS_LINE_SIZE = 256 };

constexpr mode_t kRuntimeDirMode = 0755;

// The pid the holder wrote, or 0 when the file holds none (yet).
long holder_pid(int fd) {
  char text[PID_TEXT_SIZE] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char *end;
  long pid = strtol(text, &end, 10);
  return end != text && (*end == '\n' || *end == 0) && pid > 0 ? pid : 0;
}

// Replaces the file's contents by the pid.  A failure leaves the lock
// held: only the message of a later start lacks the pid then.
void write_pid(int fd) {
  char text[PID_TEXT_SIZE];
  int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
  if (ftruncate(fd, 0) < 0 || pwrite(fd, text, (size_t)n, 0) != n) LOGSYSERR();
}

// True when path names a file directly in VOK_RUNTIME_DIR.
bool in_runtime_dir(const char *path) {
  const size_t n = sizeof VOK_RUNTIME_DIR - 1;
  return strncmp(path, VOK_RUNTIME_DIR "/", n + 1) == 0 && path[n + 1] != 0 &&
         strchr(path + n + 1, '/') == nullptr;
}

// Why the lock file is not the service's own, or null when it is.
const char *unfit_lock(const struct stat &st, char *why, size_t size) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_nlink != 1) {
    snprintf(why, size, "has %lu links (a hard link to another file?)", (unsigned long)st.st_nlink);
    return why;
  }
  if (st.st_uid != geteuid()) {
    snprintf(why, size, "belongs to uid %u, not to the service's uid %u", (unsigned)st.st_uid,
             (unsigned)geteuid());
    return why;
  }
  return nullptr;
}

}  // namespace

const char *instance_lock_path(void) {
  const char *path = app_getopt("lock-file", 0);
  return path && *path ? path : INSTANCE_LOCK_PATH;
}

int runtime_dir_prepare(const char *path, const char *outcome) {
  if (!in_runtime_dir(path)) return 0;
  const char *dir = VOK_RUNTIME_DIR;
  // The mode is meant exactly: no umask narrows or widens it.
  mode_t old = umask(0);
  int made = mkdir(dir, kRuntimeDirMode);
  umask(old);
  if (made != 0 && errno != EEXIST) {
    DLOG("cannot make the runtime directory %s: %m (--lock-file and --status-socket take "
         "other paths)%s", dir, outcome);
    return -1;
  }
  struct stat st;
  if (lstat(dir, &st) != 0) {
    DLOG("runtime directory %s: %m%s", dir, outcome);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    DLOG("the runtime directory %s is not a directory%s", dir, outcome);
    return -1;
  }
  if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    DLOG("the runtime directory %s is open to others (uid %u, mode %04o)%s", dir,
         (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777), outcome);
    return -1;
  }
  return 0;
}

int instance_lock(const char *path) {
  // O_NOFOLLOW: a link planted at the path must not make the service
  // create or lock some other file.  O_NONBLOCK: a FIFO put in its place
  // must not hang the start.
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    DLOG("cannot open the lock %s: %m, refused", path);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) < 0) {
    DLOG("cannot open the lock %s: %m, refused", path);
    close(fd);
    return -1;
  }
  // Checked before the file is locked or written: a hard link to some
  // other file, or a file another user made (and may hold a lock on), is
  // left exactly as it is.
  char why_text[96];
  if (const char *why = unfit_lock(st, why_text, sizeof why_text)) {
    DLOG("the lock %s %s, refused", path, why);
    close(fd);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
    if (errno == EWOULDBLOCK) {
      long pid = holder_pid(fd);
      if (pid > 0)
        DLOG("vok_module is already running (pid %ld holds %s), refused", pid, path);
      else
        DLOG("vok_module is already running (%s is locked), refused", path);
    } else {
      DLOG("cannot lock %s: %m, refused", path);
    }
    close(fd);
    return -1;
  }
  write_pid(fd);
  return fd;
}

pid_t instance_holder(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  FILE *f = fopen("/proc/locks", "re");
  if (!f) return -1;
  // "1: FLOCK  ADVISORY  WRITE 812 00:1a:37 0 EOF"; a waiter's line has
  // "->" after the number and holds nothing.
  char line[LOCKS_LINE_SIZE];
  pid_t holder = 0;
  while (!holder && fgets(line, sizeof line, f)) {
    char kind[16], how[16], mode[16];
    int pid;
    unsigned major, minor;
    unsigned long long ino;
    if (sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%llu", kind, how, mode, &pid, &major, &minor,
               &ino) != 7)
      continue;
    if (strcmp(kind, "FLOCK") == 0 && ino == (unsigned long long)st.st_ino &&
        makedev(major, minor) == st.st_dev)
      holder = pid;
  }
  fclose(f);
  return holder;
}
