// Socket set-up: TCP, UDP and Unix-domain sockets with fixed option sets,
// descriptor passing, host lookup, waiting for one descriptor.
// The TCP/UDP operations create a socket for sock <= 0, the Unix-domain ones
// for sock < 0; a socket an operation created is closed when it fails.
#ifndef VOK_NET_NET_H
#define VOK_NET_NET_H

#include <sys/socket.h>

struct ctlmsg {
  char name[32];
  int *fds;
  unsigned nfds;
  void *data;
  unsigned len;
};

char *get_hostname(void);
int gethostaddr(const char *name, struct sockaddr *addr);
int getsockerr(int sock);
int tcp_connect(int sock, const struct sockaddr *addr, int len);
int tcp_bind(int sock, const struct sockaddr *addr, int len);
int tcp_listen(int sock, const struct sockaddr *addr, int len);
int udp_connect(int sock, const struct sockaddr *addr, int len);
int udp_bind(int sock, struct sockaddr *addr, int len);
int unix_listen(int sock, const char *path);
int unix_connect(int sock, const char *path);
int unix_datagram_listen(int sock, const char *path);
int send_ctlmsg(int sock, const struct ctlmsg *msg);
int recv_ctlmsg(int sock, struct ctlmsg *msg);
int wait_socket(int fd, int events, int timeout);

#endif
