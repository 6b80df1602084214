// Helpers shared by the network tests: IPv4 records from text, counting
// occurrences in captured log text, running Debian's ip command.
#ifndef VOK_TESTS_NET_TEST_SUPPORT_H
#define VOK_TESTS_NET_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/unit/stderr_capture.h"

namespace net_test {

// An IPv4 record for "a.b.c.d" and a port in host order.
inline struct sockaddr_in inet(const char *text, int port = 0) {
  struct sockaddr_in in;
  memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  in.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, text, &in.sin_addr);
  return in;
}

inline struct sockaddr *sa(struct sockaddr_in *in) { return (struct sockaddr *)in; }
inline const struct sockaddr *sa(const struct sockaddr_in *in) {
  return (const struct sockaddr *)in;
}

// A UDP socket bound to "a.b.c.d" and port (0: any free one); -1 when the
// bind fails.  The caller closes it.
inline int udp_bound(const char *addr, int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in in = inet(addr, port);
  if (bind(s, sa(&in), sizeof in) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline std::string addr_text(const struct sockaddr *addr) {
  const struct sockaddr_in *in = (const struct sockaddr_in *)addr;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return text;
}

inline int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Runs a shell command line (native programs such as /sbin/ip, also from a
// process under qemu-arm) and returns its standard output; *status gets the
// exit status when given.
inline std::string run(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace net_test

#endif
