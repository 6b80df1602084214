// The UDP socket of a channel towards its SIM server.
#include "lib/net/net_utils.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/log/log.h"

int socket_init(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    LOGSYSERR();
    return -1;
  }

  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons((uint16_t)(port & 0xffff));
  local.sin_addr.s_addr = htonl(INADDR_ANY);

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
