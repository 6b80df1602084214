// Socket set-up with fixed option sets, descriptor passing, host lookup and
// waiting for one descriptor.
#include "lib/net/net.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include "lib/log/log.h"
#include "lib/net/sockaddr.h"

namespace {

constexpr int kInetLen = (int)sizeof(struct sockaddr_in);
constexpr int kRandomPortTries = 100;
constexpr int kLingerSeconds = 5;
constexpr int kListenBacklog = 8;
constexpr size_t kCtlmsgBuffer = 4096;

// Validity and family test shared by the TCP and UDP operations.
bool inet_target(const struct sockaddr *addr, int len) {
  return is_valid_addr(addr, len) && addr->sa_family == AF_INET;
}

// The descriptor an operation works on: the caller's sock, or a new socket
// when own is set.  A failing socket() is logged under func, the name of the
// public operation, and gives -1.
int socket_for(int sock, bool own, int domain, int type, int protocol, const char *func) {
  if (!own) return sock;
  int fd = socket(domain, type, protocol);
  if (fd < 0) logsyserr(0, func, LOG_FILE, __LINE__);
  return fd;
}

// The end of an operation whose last system call failed: logs that error
// under func and closes fd when the operation made it (own).  Returns -1.
int socket_failed(int fd, bool own, const char *func) {
  logsyserr(0, func, LOG_FILE, __LINE__);
  if (own) close(fd);
  return -1;
}

int set_int_option(int fd, int name, int value) {
  return setsockopt(fd, SOL_SOCKET, name, &value, sizeof value);
}

int set_linger(int fd) {
  struct linger lg;
  lg.l_onoff = 1;
  lg.l_linger = kLingerSeconds;
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// A Unix-domain record for path, cut at max characters.  Returns the number
// of path characters copied.
size_t unix_record(struct sockaddr_un *un, const char *path, size_t max) {
  memset(un, 0, sizeof *un);
  un->sun_family = AF_UNIX;
  size_t n = strnlen(path, max);
  memcpy(un->sun_path, path, n);
  return n;
}

// Binds a UDP socket to a random port from 5000 to 65535 stored in addr.
// A busy port (EADDRINUSE) and EINVAL both lead to the next try.
int bind_random_port(int fd, struct sockaddr *addr, int len) {
  for (int i = 0; i < kRandomPortTries; i++) {
    int port = (int)(random() & 0xffff);
    if (port <= 4999) port += 5000;
    setsockport(addr, port);
    if (bind(fd, addr, (socklen_t)len) == 0) return 0;
    if (errno != EINVAL && errno != EADDRINUSE) return -1;
  }
  return -1;
}

int udp_bind_multicast(int fd, const struct sockaddr *group) {
  struct sockaddr_in any;
  memcpy(&any, group, sizeof any);
  struct ip_mreq req;
  memset(&req, 0, sizeof req);
  req.imr_multiaddr = any.sin_addr;
  req.imr_interface.s_addr = htonl(INADDR_ANY);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, (struct sockaddr *)&any, sizeof any) != 0) return -1;
  return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
}

}  // namespace

char *get_hostname(void) {
  static char name[256];
  if (gethostname(name, sizeof name - 1) != 0) return nullptr;
  name[sizeof name - 1] = '\0';
  return name;
}

int gethostaddr(const char *name, struct sockaddr *addr) {
  if (name == nullptr) {
    name = get_hostname();
    if (name == nullptr) return -1;
  }
  struct hostent *he = gethostbyname(name);
  if (he == nullptr || he->h_addrtype != AF_INET || he->h_length != 4 ||
      he->h_addr_list[0] == nullptr)
    return -1;
  struct sockaddr_in *in = (struct sockaddr_in *)addr;
  memcpy(&in->sin_addr, he->h_addr_list[0], 4);
  in->sin_family = AF_INET;
  return 0;
}

int getsockerr(int sock) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  return err;
}

int tcp_connect(int sock, const struct sockaddr *addr, int len) {
  if (!inet_target(addr, len)) return -1;
  bool own = sock <= 0;
  int fd = socket_for(sock, own, AF_INET, SOCK_STREAM, IPPROTO_TCP, __func__);
  if (fd < 0) return -1;
  if (set_linger(fd) == 0 && connect(fd, addr, (socklen_t)len) == 0) return fd;
  LOGSYSERR();
  if (own) {
    DLOG("close %d", fd);
    close(fd);
  }
  return -1;
}

int tcp_bind(int sock, const struct sockaddr *addr, int len) {
  if (!inet_target(addr, len)) return -1;
  bool own = sock <= 0;
  int fd = socket_for(sock, own, AF_INET, SOCK_STREAM, IPPROTO_TCP, __func__);
  if (fd < 0) return -1;
  if (set_int_option(fd, SO_REUSEADDR, 1) == 0 && bind(fd, addr, (socklen_t)len) == 0) return fd;
  return socket_failed(fd, own, __func__);
}

int tcp_listen(int sock, const struct sockaddr *addr, int len) {
  int fd = tcp_bind(sock, addr, len);
  if (fd < 0) return -1;
  if (set_linger(fd) == 0 && listen(fd, kListenBacklog) == 0) return fd;
  return socket_failed(fd, sock <= 0, __func__);
}

int udp_connect(int sock, const struct sockaddr *addr, int len) {
  if (!inet_target(addr, len)) return -1;
  bool own = sock <= 0;
  int fd = socket_for(sock, own, AF_INET, SOCK_DGRAM, IPPROTO_UDP, __func__);
  if (fd < 0) return -1;
  // The stated length only had to hold the address; an IPv4 record is 16.
  if (connect(fd, addr, kInetLen) == 0) return fd;
  return socket_failed(fd, own, __func__);
}

int udp_bind(int sock, struct sockaddr *addr, int len) {
  if (!inet_target(addr, len)) {
    LOGFAIL();
    return -1;
  }
  bool own = sock <= 0;
  int fd = socket_for(sock, own, AF_INET, SOCK_DGRAM, 0, __func__);
  if (fd < 0) return -1;
  int rc = set_int_option(fd, SO_REUSEADDR, 1);
  if (rc == 0) {
    if (is_multicast_addr(addr, len) == 1)
      rc = udp_bind_multicast(fd, addr);
    else if (getsockport(addr) != 0)
      rc = bind(fd, addr, (socklen_t)len);
    else
      rc = bind_random_port(fd, addr, len);
  }
  if (rc == 0) return fd;
  return socket_failed(fd, own, __func__);
}

int unix_listen(int sock, const char *path) {
  bool own = sock < 0;
  int fd = socket_for(sock, own, AF_UNIX, SOCK_STREAM, 0, __func__);
  if (fd < 0) return -1;
  // A socket file left by an earlier run would make the bind fail.
  unlink(path);
  struct sockaddr_un un;
  unix_record(&un, path, 107);
  if (bind(fd, (struct sockaddr *)&un, sizeof un) == 0 && listen(fd, 1) == 0) return fd;
  return socket_failed(fd, own, __func__);
}

int unix_connect(int sock, const char *path) {
  struct sockaddr_un un;
  size_t n = unix_record(&un, path, 107);
  bool own = sock < 0;
  int fd = socket_for(sock, own, AF_UNIX, SOCK_STREAM, 0, __func__);
  if (fd < 0) return -1;
  socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n);
  if (connect(fd, (struct sockaddr *)&un, len) == 0) return fd;
  return socket_failed(fd, own, __func__);
}

int unix_datagram_listen(int sock, const char *path) {
  bool own = sock < 0;
  int fd = socket_for(sock, own, AF_UNIX, SOCK_DGRAM, 0, __func__);
  if (fd < 0) return -1;
  unlink(path);
  struct sockaddr_un un;
  unix_record(&un, path, sizeof un.sun_path);
  if (bind(fd, (struct sockaddr *)&un, sizeof un) == 0) return fd;
  return socket_failed(fd, own, __func__);
}

int send_ctlmsg(int sock, const struct ctlmsg *msg) {
  // The name is sent with its zero byte; a name that fills its 32 bytes is
  // cut to 31 characters so that no byte behind the field is read.
  static const char zero = '\0';
  size_t name_len = strnlen(msg->name, sizeof msg->name - 1);
  struct iovec iov[3];
  iov[0].iov_base = (void *)msg->name;
  iov[0].iov_len = name_len;
  iov[1].iov_base = (void *)&zero;
  iov[1].iov_len = 1;
  iov[2].iov_base = msg->data;
  iov[2].iov_len = msg->data ? msg->len : 0;

  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_iov = iov;
  mh.msg_iovlen = 3;

  void *control = nullptr;
  if (msg->nfds > 0) {
    size_t bytes = msg->nfds * sizeof(int);
    control = calloc(1, CMSG_SPACE(bytes));
    if (control == nullptr) {
      LOGFAIL();
      return -1;
    }
    mh.msg_control = control;
    mh.msg_controllen = CMSG_SPACE(bytes);
    struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(bytes);
    memcpy(CMSG_DATA(cm), msg->fds, bytes);
  }

  ssize_t n = sendmsg(sock, &mh, 0);
  free(control);
  if (n < 0) {
    LOGSYSERR();
    return -1;
  }
  return (int)n;
}

int recv_ctlmsg(int sock, struct ctlmsg *msg) {
  char buf[kCtlmsgBuffer];
  struct iovec iov;
  iov.iov_base = buf;
  iov.iov_len = sizeof buf;

  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;

  void *control = nullptr;
  if (msg->nfds > 0) {
    size_t space = CMSG_SPACE(msg->nfds * sizeof(int));
    control = calloc(1, space);
    if (control == nullptr) {
      LOGFAIL();
      return -1;
    }
    mh.msg_control = control;
    mh.msg_controllen = space;
  }

  ssize_t n = recvmsg(sock, &mh, 0);
  if (n < 0) {
    LOGSYSERR();
    free(control);
    return -1;
  }

  // A message whose name has no zero byte within the first 32 bytes (or
  // before its end) carries no data part: the name keeps its first 31
  // characters and no data is stored.
  size_t avail = (size_t)n < sizeof buf ? (size_t)n : sizeof buf;
  size_t limit = avail < sizeof msg->name ? avail : sizeof msg->name;
  const char *nul = (const char *)memchr(buf, '\0', limit);
  if (nul != nullptr) {
    size_t name_len = (size_t)(nul - buf);
    memcpy(msg->name, buf, name_len + 1);
    size_t data_len = avail - (name_len + 1);
    if (data_len > msg->len) data_len = msg->len;
    if (data_len > 0) memcpy(msg->data, buf + name_len + 1, data_len);
    msg->len = (unsigned)data_len;
  } else {
    size_t name_len = limit < sizeof msg->name ? limit : sizeof msg->name - 1;
    memcpy(msg->name, buf, name_len);
    msg->name[name_len] = '\0';
    msg->len = 0;
  }

  if (control != nullptr) {
    unsigned stored = 0;
    for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const unsigned char *data = CMSG_DATA(cm);
      for (size_t i = 0; i < count; i++) {
        int fd;
        memcpy(&fd, data + i * sizeof(int), sizeof fd);
        // More descriptors than there is room for cannot arrive (the
        // kernel cuts them), but a stray one is closed rather than leaked.
        if (stored < msg->nfds)
          msg->fds[stored++] = fd;
        else
          close(fd);
      }
    }
    free(control);
  }
  return (int)n;
}

int wait_socket(int fd, int events, int timeout) {
  struct pollfd p;
  p.fd = fd;
  p.events = (short)(events & 0xffff);
  p.revents = 0;
  int rc = poll(&p, 1, timeout);
  if (rc <= 0) return rc;
  return p.revents & 0xffff;
}

ssize_t recv_ready_datagram(int fd, void *buf, size_t size, struct sockaddr_storage *from,
                            socklen_t *from_len) {
  // Readiness can be stale (another reader, a datagram dropped for a bad
  // checksum), so EAGAIN is tried again a few times, never waited for.
  enum { RECV_ATTEMPTS = 6 };
  ssize_t n = -1;
  for (int attempt = 0; attempt < RECV_ATTEMPTS; attempt++) {
    memset(from, 0, sizeof *from);
    *from_len = sizeof *from;
    n = recvfrom(fd, buf, size, MSG_DONTWAIT, (struct sockaddr *)from, from_len);
    if (n >= 0 || errno != EAGAIN) break;
  }
  return n;
}

namespace {

// The sender's uid from a received message's credentials ((uid_t)-1 when
// none came).  Descriptors nobody asked for (a sender may attach some that
// fit the room of the credentials) are closed, so that none piles up.
uid_t sender_uid(struct msghdr *msg) {
  uid_t uid = (uid_t)-1;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; i++) {
        int passed;
        memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        close(passed);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      struct ucred cred;
      memcpy(&cred, CMSG_DATA(c), sizeof cred);
      uid = cred.uid;
    }
  }
  return uid;
}

}  // namespace

int recv_ready_datagrams(int fd, struct datagram_in *d, int n, bool with_uid) {
  struct datagram_slots slots;
  slots.bound = nullptr;
  return recv_ready_datagrams(fd, d, n, with_uid, &slots);
}

int recv_ready_datagrams(int fd, struct datagram_in *d, int n, bool with_uid,
                         struct datagram_slots *s) {
  if (n > RECV_BATCH_MAX) n = RECV_BATCH_MAX;
  if (n < 1) return 0;
  if (s->bound != d || s->count != n || s->with_uid != with_uid) {
    memset(s->hdr, 0, sizeof s->hdr[0] * (size_t)n);
    for (int i = 0; i < n; i++) {
      s->iov[i] = {d[i].buf, d[i].size};
      s->hdr[i].msg_hdr.msg_name = &d[i].from;
      s->hdr[i].msg_hdr.msg_iov = &s->iov[i];
      s->hdr[i].msg_hdr.msg_iovlen = 1;
      if (with_uid) s->hdr[i].msg_hdr.msg_control = s->control[i];
    }
    s->bound = d;
    s->count = n;
    s->with_uid = with_uid;
    s->used = n;
  }
  // As recv_ready_datagram: readiness can be stale, EAGAIN is tried again.
  enum { RECV_ATTEMPTS = 6 };
  int got = -1;
  for (int attempt = 0; attempt < RECV_ATTEMPTS; attempt++) {
    // The kernel writes only the entries it fills, in order: those of the
    // last read are set back, the sender's address zeroed.
    for (int i = 0; i < s->used; i++) {
      memset(&d[i].from, 0, sizeof d[i].from);
      s->hdr[i].msg_hdr.msg_namelen = sizeof d[i].from;
      s->hdr[i].msg_hdr.msg_controllen = with_uid ? sizeof s->control[i] : 0;
      s->hdr[i].msg_hdr.msg_flags = 0;
      s->hdr[i].msg_len = 0;
    }
    got = recvmmsg(fd, s->hdr, (unsigned)n, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
    s->used = got > 0 ? got : 1;
    if (got >= 0 || errno != EAGAIN) break;
  }
  for (int i = 0; i < got; i++) {
    d[i].len = s->hdr[i].msg_len;
    d[i].from_len = s->hdr[i].msg_hdr.msg_namelen;
    d[i].uid = with_uid ? sender_uid(&s->hdr[i].msg_hdr) : (uid_t)-1;
  }
  return got;
}

ssize_t recv_ready_datagram_cred(int fd, void *buf, size_t size, struct sockaddr_storage *from,
                                 socklen_t *from_len, uid_t *uid) {
  enum { RECV_ATTEMPTS = 6 };
  ssize_t n = -1;
  for (int attempt = 0; attempt < RECV_ATTEMPTS; attempt++) {
    memset(from, 0, sizeof *from);
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec iov = {buf, size};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EAGAIN) continue;
      break;
    }
    *from_len = msg.msg_namelen;
    *uid = sender_uid(&msg);
    break;
  }
  return n;
}
