// vok-ctl: sends one command to the control socket of a simulated peer and
// prints its reply.  Exit status 0 when the reply begins with "ok", 1 for
// an error reply, 2 when nothing answered within the time-out.
//   vok-ctl [--timeout MS] SOCKET WORD...
// With the first word "status" it asks a running vok_module instead and
// prints its status table (or JSON) as it comes:
//   vok-ctl status [--json] [--socket PATH] [--timeout MS]
// --help and --version answer and exit 0; a usage error exits 2 with the
// usage on standard error.
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "app/status_proto.h"
#include "tools/common/args.h"

using vt::print_version;
using vt::usage_error;

namespace {

// The owner of the socket's directory, when no one else but root can make
// a file there (the directory and its parent writable by their owners
// alone, the parent root's): the service's own user, in /run/vok_module.
// (uid_t)-1 otherwise (a directory like /tmp).
uid_t directory_owner(const char *path) {
  char dir[sizeof(sockaddr_un::sun_path)], parent[sizeof dir];
  if (snprintf(dir, sizeof dir, "%s", path) >= (int)sizeof dir) return (uid_t)-1;
  char *slash = strrchr(dir, '/');
  if (!slash || slash == dir) return (uid_t)-1;
  *slash = 0;
  snprintf(parent, sizeof parent, "%s", dir);
  slash = strrchr(parent, '/');
  if (!slash) return (uid_t)-1;
  slash[slash == parent ? 1 : 0] = 0;
  struct stat d, p;
  if (lstat(dir, &d) != 0 || !S_ISDIR(d.st_mode) || (d.st_mode & 022)) return (uid_t)-1;
  if (lstat(parent, &p) != 0 || !S_ISDIR(p.st_mode) || p.st_uid != 0 || (p.st_mode & 022))
    return (uid_t)-1;
  return d.st_uid;
}

constexpr int kDefaultTimeoutMs = 3000;

const char kProgram[] = "vok-ctl";

void usage(FILE *out) {
  fprintf(out,
          "usage: vok-ctl [--timeout MS] SOCKET WORD...\n"
          "       vok-ctl status [--json] [--socket PATH] [--timeout MS]\n"
          "       vok-ctl --help | --version\n"
          "The first form sends the words as one command to a simulated peer's control\n"
          "socket and prints its reply; the second asks a running vok_module for its\n"
          "status (socket %s).\n",
          VOK_STATUS_SOCKET_DEFAULT);
}

// Reads everything until the service closes, or the deadline.  False on a
// time-out or a read error.
bool read_all(int s, int timeout_ms, std::string *out) {
  char buf[8192];
  for (;;) {
    struct pollfd p = {s, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(s, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, (size_t)n);
  }
}

// vok-ctl status: 0 with the report on standard output, 1 when the service
// refused the request, 2 when no service answered.
int status_main(int argc, char **argv) {
  const char *path = VOK_STATUS_SOCKET_DEFAULT;
  const char *request = VOK_STATUS_REQUEST_TABLE;
  int timeout_ms = kDefaultTimeoutMs;
  for (int i = 2; i < argc; i++) {
    if (!strcmp(argv[i], "--json")) {
      request = VOK_STATUS_REQUEST_JSON;
    } else if (!strcmp(argv[i], "--socket") && i + 1 < argc) {
      path = argv[++i];
    } else if (!strcmp(argv[i], "--timeout") && i + 1 < argc) {
      timeout_ms = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      usage(stdout);
      return 0;
    } else {
      return usage_error(kProgram, usage, "unexpected argument \"%s\"", argv[i]);
    }
  }
  struct sockaddr_un to = {};
  to.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof to.sun_path) {
    fprintf(stderr, "vok-ctl: socket path too long\n");
    return 2;
  }
  strcpy(to.sun_path, path);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || connect(s, (struct sockaddr *)&to, sizeof to) != 0) {
    fprintf(stderr, "vok-ctl: %s: %m (is vok_module running, and may you read its status?)\n", path);
    return 2;
  }
  // Only root, this user or the owner of a directory that only it can
  // write (the service's own user) can have made the socket we trust:
  // anyone may create a socket file in /tmp and print a table of their own.
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != 0 && cred.uid != getuid() && cred.uid != directory_owner(path))) {
    fprintf(stderr, "vok-ctl: %s is served by user %u, not by root or its directory's owner: not trusted\n", path,
            (unsigned)cred.uid);
    close(s);
    return 2;
  }
  std::string line = std::string(request) + "\n";
  if (write(s, line.data(), line.size()) != (ssize_t)line.size()) {
    fprintf(stderr, "vok-ctl: %s: %m\n", path);
    close(s);
    return 2;
  }
  shutdown(s, SHUT_WR);
  std::string reply;
  bool complete = read_all(s, timeout_ms, &reply);
  close(s);
  if (!complete) {
    fprintf(stderr, "vok-ctl: no complete answer from %s\n", path);
    return 2;
  }
  fwrite(reply.data(), 1, reply.size(), stdout);
  return reply.rfind(VOK_STATUS_ERROR_PREFIX, 0) == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
    usage(stdout);
    return 0;
  }
  if (argc >= 2 && (!strcmp(argv[1], "--version") || !strcmp(argv[1], "-V")))
    return print_version(kProgram);
  if (argc >= 2 && !strcmp(argv[1], "status")) return status_main(argc, argv);
  int timeout_ms = kDefaultTimeoutMs;
  int i = 1;
  if (i + 1 < argc && !strcmp(argv[i], "--timeout")) {
    timeout_ms = atoi(argv[i + 1]);
    i += 2;
  }
  if (argc - i < 2) return usage_error(kProgram, usage, "a socket and a command are needed");
  const char *path = argv[i++];
  std::string cmd;
  for (; i < argc; i++) cmd += std::string(cmd.empty() ? "" : " ") + argv[i];

  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    perror("socket");
    return 2;
  }
  // An abstract name of our own, so that the reply can find us.
  struct sockaddr_un me = {};
  me.sun_family = AF_UNIX;
  snprintf(me.sun_path + 1, sizeof me.sun_path - 1, "vok-ctl-%d", (int)getpid());
  socklen_t me_len =
      (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(me.sun_path + 1));
  if (bind(s, (struct sockaddr *)&me, me_len) != 0) {
    perror("bind");
    return 2;
  }
  struct sockaddr_un to = {};
  to.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof to.sun_path) {
    fprintf(stderr, "socket path too long\n");
    return 2;
  }
  strcpy(to.sun_path, path);
  if (sendto(s, cmd.data(), cmd.size(), 0, (struct sockaddr *)&to, sizeof to) < 0) {
    fprintf(stderr, "vok-ctl: %s: %m\n", path);
    return 2;
  }
  struct pollfd p = {s, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) {
    fprintf(stderr, "vok-ctl: no reply from %s\n", path);
    return 2;
  }
  char buf[4096];
  ssize_t n = recv(s, buf, sizeof buf - 1, 0);
  if (n < 0) return 2;
  buf[n] = 0;
  printf("%s\n", buf);
  return strncmp(buf, "ok", 2) == 0 ? 0 : 1;
}
