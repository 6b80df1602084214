// The configuration client's socket: one unsettled request at most, and a
// connection to the server socket that the server's file names.
#include "lib/syscfg/syscfg_link.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "lib/syscfg/syscfg.h"

namespace {

constexpr const char kServerPath[] = "/tmp/.syscfg-server";

// Family plus path, zero-filled to the full record: the server sees the
// same address each time.
const struct sockaddr_un kServerAddr = {AF_UNIX, "/tmp/.syscfg-server"};

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Watch {
  int fd = -1;
  int events = 0;
  void *object = nullptr;
  sock_callback_t callback = nullptr;
};

int client_fd = -1;
Identity peer;         // the server socket client_fd is connected to
int expect = 0;        // what the unsettled request still expects; 0 none
bool abandoned = false;  // nobody waits for it any more
Watch watch;

bool same(const struct stat &st, const Identity &id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

void unwatch() {
  if (watch.fd >= 0) unregister_sock(watch.fd, watch.object, watch.callback);
  watch = Watch();
}

// Closing settles: the name is free until the next socket takes it, and
// that one drops what it finds queued once it is connected.
void close_client() {
  unwatch();
  if (client_fd >= 0) close(client_fd);
  client_fd = -1;
  expect = 0;
  abandoned = false;
}

bool from_server(const struct sockaddr_un &from, socklen_t len) {
  if (len <= offsetof(struct sockaddr_un, sun_path) || from.sun_family != AF_UNIX) return false;
  size_t n = len - offsetof(struct sockaddr_un, sun_path);
  if (n > sizeof from.sun_path) n = sizeof from.sun_path;
  // The kernel reports a path-bound peer with its path and usually its NUL;
  // compare the path only, up to the first NUL of what was reported.
  size_t plen = strnlen(from.sun_path, n);
  return plen == sizeof kServerPath - 1 && memcmp(from.sun_path, kServerPath, plen) == 0;
}

// Replies are text up to their length: "!OK" followed by NULs is the end
// mark as well, as the listing reads it.
bool is_end_mark(const char *buf, ssize_t n) { return strnlen(buf, (size_t)n) == 3 && memcmp(buf, "!OK", 3) == 0; }

// One datagram from the server, without waiting: its length, or
// SYSCFG_LINK_AGAIN / SYSCFG_LINK_FAILED.  Datagrams of other senders
// (which the kernel already refuses while connected) are skipped.
ssize_t recv_from_server(char *buf, size_t size) {
  for (;;) {
    struct sockaddr_un from;
    memset(&from, 0, sizeof from);
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(client_fd, buf, size, MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? SYSCFG_LINK_AGAIN : SYSCFG_LINK_FAILED;
    }
    if (from_server(from, flen)) return n;
  }
}

// Counts a datagram against the unsettled request.
void settle_with(const char *buf, ssize_t n) {
  if (expect == SYSCFG_EXPECT_ONE || (expect == SYSCFG_EXPECT_LIST && is_end_mark(buf, n))) {
    expect = 0;
    abandoned = false;
  }
}

// Reads everything queued, as the late replies of abandoned requests (or
// strays when nothing is unsettled).
void drain() {
  char junk[SYSCFG_BUF_SIZE];
  for (;;) {
    ssize_t n = recv_from_server(junk, sizeof junk);
    if (n < 0) return;
    settle_with(junk, n);
  }
}

// Whether a socket still listens behind the server's file: a fresh unbound
// socket's connect() is refused once the socket that bound it is closed.
// Without a descriptor to probe with, the peer is taken to live (which only
// keeps waiting for it).
bool server_alive() {
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;
  bool alive = connect(probe, (const struct sockaddr *)&kServerAddr, sizeof kServerAddr) == 0 ||
               errno != ECONNREFUSED;
  close(probe);
  return alive;
}

int open_client() {
  char name[30];
  memset(name, 0, sizeof name);
  snprintf(name + 1, sizeof name - 1, ".syscfg-client-%d", (int)getpid());
  return unix_bind(name);
}

}  // namespace

int syscfg_link_prepare(void) {
  abandoned = true;  // whoever sent the unsettled request has stopped waiting
  struct stat st;
  // No file, no server.  A request still owed by the connected socket (a
  // server being restarted may still answer) stays unsettled.
  if (stat(kServerPath, &st) != 0) return SYSCFG_LINK_NO_SERVER;
  if (client_fd >= 0 && same(st, peer)) {
    drain();
    if (!expect) return SYSCFG_LINK_READY;
    if (server_alive()) return SYSCFG_LINK_BUSY;
    close_client();  // nothing can come from a closed socket: settled
    return SYSCFG_LINK_NO_SERVER;
  }
  // No socket yet, or the file names another server socket: connect to it.
  if (client_fd < 0) {
    client_fd = open_client();
    if (client_fd < 0) return SYSCFG_LINK_NO_SERVER;
  }
  struct stat after;
  if (connect(client_fd, (const struct sockaddr *)&kServerAddr, sizeof kServerAddr) != 0 ||
      stat(kServerPath, &after) != 0 || !same(after, Identity{st.st_dev, st.st_ino})) {
    // Refused (a file without a server), or the file changed while
    // connecting, so that the peer's identity is not known: start afresh
    // next time rather than keep a socket that is not surely connected.
    close_client();
    return SYSCFG_LINK_NO_SERVER;
  }
  peer = Identity{st.st_dev, st.st_ino};
  // The new peer has been sent nothing: whatever came before the connect
  // (from the old server, or from anyone before the first connect) is stale.
  expect = 0;
  abandoned = false;
  drain();
  expect = 0;
  return SYSCFG_LINK_READY;
}

int syscfg_link_send(const void *buf, size_t len, int what) {
  if (client_fd < 0) return SYSCFG_LINK_FAILED;
  ssize_t n;
  do {
    n = send(client_fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SYSCFG_LINK_AGAIN;
  if (n <= 0) {
    close_client();
    return SYSCFG_LINK_FAILED;
  }
  expect = what;
  abandoned = false;
  return (int)n;
}

int syscfg_link_recv(char *buf, size_t size) {
  for (;;) {
    memset(buf, 0, size);
    if (client_fd < 0 || !expect) return SYSCFG_LINK_FAILED;
    ssize_t n = recv_from_server(buf, size);
    if (n == SYSCFG_LINK_AGAIN) return SYSCFG_LINK_AGAIN;
    if (n < 0) {
      abandoned = true;
      return SYSCFG_LINK_FAILED;
    }
    bool stale = abandoned;
    settle_with(buf, n);
    if (!stale) return (int)n;
  }
}

void syscfg_link_abandon(void) {
  if (expect) abandoned = true;
}

int syscfg_link_fd(void) { return client_fd; }

void syscfg_link_watch(int events, void *object, sock_callback_t callback) {
  if (watch.fd >= 0 && (watch.fd != client_fd || watch.object != object || watch.callback != callback))
    unwatch();
  if (events == 0 || client_fd < 0) {
    unwatch();
    return;
  }
  if (watch.fd == client_fd && watch.events == events) return;
  if (register_sock(client_fd, events, object, callback) >= 0) watch = Watch{client_fd, events, object, callback};
}
