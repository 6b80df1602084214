// vok-ctl: sends one command to the control socket of a simulated peer and
// prints its reply.  Exit status 0 when the reply begins with "ok", 1 for
// an error reply, 2 when nothing answered within the time-out.
//   vok-ctl [--timeout MS] SOCKET WORD...
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

int main(int argc, char **argv) {
  int timeout_ms = 3000;
  int i = 1;
  if (i + 1 < argc && !strcmp(argv[i], "--timeout")) {
    timeout_ms = atoi(argv[i + 1]);
    i += 2;
  }
  if (argc - i < 2) {
    fprintf(stderr, "usage: vok-ctl [--timeout MS] SOCKET WORD...\n");
    return 2;
  }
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
