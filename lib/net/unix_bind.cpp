// The socket is bound by a short-lived child that has the private directory
// as its root: the kernel keeps the address as given ("/tmp/.vok_cli1"),
// while the file is made at <private>/tmp/.vok_cli1, on the same file
// system as the path, from where one rename puts it in place.
#include "lib/net/unix_bind.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum { ROOM = 512 };

struct child_result {
  int chrooted;  // 0: the child could not take the private root
  int err;       // 0: bound
};

void fill_address(struct sockaddr_un *a, const char *path) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // The whole path field may be used: Linux needs no terminating NUL there.
  memcpy(a->sun_path, path, strnlen(path, sizeof a->sun_path));
}

int plain_bind(int sock, const char *path) {
  unlink(path);
  struct sockaddr_un a;
  fill_address(&a, path);
  return bind(sock, (struct sockaddr *)&a, sizeof a);
}

// The private root's copies of path's directories, from the top ("/tmp"
// for "/tmp/x"), made (make) or removed (!make, deepest first).  False when
// one cannot be made.
bool private_dirs(const char *root, const char *path, bool make) {
  const char *last = strrchr(path, '/');
  size_t ends[32];
  int n = 0;
  for (const char *s = path + 1; s <= last && n < 32; s++)
    if (*s == '/') ends[n++] = (size_t)(s - path);
  char dir[ROOM];
  for (int i = 0; i < n; i++) {
    int k = make ? i : n - 1 - i;
    int n_dir = snprintf(dir, sizeof dir, "%s%.*s", root, (int)ends[k], path);
    if (n_dir < 0 || n_dir >= (int)sizeof dir) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (make && mkdir(dir, 0700) != 0) return false;
    if (!make) rmdir(dir);
  }
  return true;
}

// Binds sock to path inside root (in a child: the service's own root stays).
struct child_result bind_under(int sock, const char *root, const char *path) {
  struct child_result r = {0, EIO};
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    r.chrooted = 1;
    r.err = errno;
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    struct child_result c = {0, 0};
    struct sockaddr_un a;
    fill_address(&a, path);
    if (chroot(root) != 0 || chdir("/") != 0) {
      c.err = errno;
    } else {
      c.chrooted = 1;
      if (bind(sock, (struct sockaddr *)&a, sizeof a) != 0) c.err = errno;
    }
    if (write(p[1], &c, sizeof c) != (ssize_t)sizeof c) _exit(1);
    _exit(0);
  }
  int err = errno;
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    r.chrooted = 1;
    r.err = err;
    return r;
  }
  ssize_t got;
  do got = read(p[0], &r, sizeof r);
  while (got < 0 && errno == EINTR);
  close(p[0]);
  if (got != (ssize_t)sizeof r) r = {1, EIO};
  // With SIGCHLD ignored the child is gone by itself (ECHILD).
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace

int unix_bind_replacing(int sock, const char *path) {
  // Nearly always nothing contests the path: the plain bind, without a
  // child.  It never follows a link (a file at the path makes it fail); a
  // file put there between the two calls is replaced by the renamed bind.
  if (plain_bind(sock, path) == 0) return 0;
  if (errno != EADDRINUSE) return -1;
  return unix_bind_renamed(sock, path);
}

int unix_bind_renamed(int sock, const char *path) {
  const char *slash = strrchr(path, '/');
  if (path[0] != '/' || !slash[1] || strlen(path) >= sizeof(sockaddr_un::sun_path)) {
    errno = EINVAL;
    return -1;
  }
  // path is shorter than sun_path: both names fit.
  char root[ROOM];
  // Hidden, beside the path: "/tmp/.vok_cli1.XXXXXX" for "/tmp/.vok_cli1".
  const char *base = slash + 1 + (slash[1] == '.');
  int n_root = snprintf(root, sizeof root, "%.*s/.%s.XXXXXX", (int)(slash - path), path, base);
  char inner[ROOM];
  int n_inner = snprintf(inner, sizeof inner, "%s%s", root, path);
  if (n_root < 0 || n_inner < 0 || n_inner >= (int)sizeof inner) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!mkdtemp(root)) {
    // No private directory beside the path (a directory only root may
    // write, and the service is not root): the path is not contested.
    if (errno == EACCES || errno == EPERM || errno == EROFS) return plain_bind(sock, path);
    return -1;
  }
  memcpy(inner, root, (size_t)n_root);  // the name mkdtemp() chose
  struct child_result r = {1, 0};
  if (!private_dirs(root, path, true)) r.err = errno;
  if (r.err == 0) r = bind_under(sock, root, path);
  int rc = -1;
  if (r.err == 0) {
    rc = rename(inner, path);
    if (rc != 0) r.err = errno;
  }
  unlink(inner);
  private_dirs(root, path, false);
  rmdir(root);
  if (!r.chrooted && (r.err == EPERM || r.err == EACCES)) return plain_bind(sock, path);
  errno = r.err;
  return rc;
}
