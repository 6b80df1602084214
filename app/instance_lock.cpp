// The lock that lets one service run per gateway.
#include "app/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/log/log.h"

namespace {

enum { PID_TEXT_SIZE = 16 };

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

}  // namespace

int instance_lock(const char *path) {
  // O_NOFOLLOW: /tmp is everyone's, and a link planted there must not make
  // the service create or lock some other file.  O_NONBLOCK: a FIFO put in
  // its place must not hang the start.
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    DLOG("cannot open the lock %s: %m, refused", path);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    DLOG("the lock %s is not a regular file, refused", path);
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
