// The UDP socket of a channel towards its SIM server.
#include "lib/net/net_utils.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/log/log.h"

namespace {

struct sockaddr_in any_address(int port) {
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons((uint16_t)(port & 0xffff));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  return local;
}

}  // namespace

int socket_init(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    LOGSYSERR();
    return -1;
  }

  struct sockaddr_in local = any_address(port);

  // A channel that moves to a new port may come back to one it used before.
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
    LOGSYSERR();
    close(fd);
    return -1;
  }
  return fd;
}

int socket_init_unshared(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    LOGSYSERR();
    return -1;
  }
  // The bind comes before SO_REUSEADDR: the kernel lets two UDP binds of a
  // port succeed when both sockets carry the option, so a socket bound with
  // it would quietly share the port of another program that set it too,
  // and the two would take each other's datagrams.  Set afterwards, the
  // option only governs later binds, as on a socket of socket_init().
  struct sockaddr_in local = any_address(port);
  if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
    if (errno != EADDRINUSE) LOGSYSERR();
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}
