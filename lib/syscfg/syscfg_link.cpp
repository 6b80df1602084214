// The configuration client's socket: one unsettled request at most, and a
// connection to the server socket that the server's file names.
#include "lib/syscfg/syscfg_link.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "lib/app/timer.h"
#include "lib/log/log.h"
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

// A datagram the server sent lately, for telling a copy from an answer.
struct Seen {
  uint32_t hash = 0;
  long long at_ms = 0;
  bool copied = false;  // a copy of it has come (or it is one itself)
};
constexpr int kSeen = 16;

int client_fd = -1;
Identity peer;         // the server socket client_fd is connected to
int expect = 0;        // what the unsettled request still expects; 0 none
bool abandoned = false;  // nobody waits for it any more
int request_quiet_ms = 0;     // the last request's quiet time: the copies' window
long long quiet_until_ms = 0;  // a listing does not go out before this
long long sent_at_ms = 0;      // when the last request went out
long long latency_ms = 0;      // how long the server took to answer the last one
Seen seen[kSeen];
int seen_next = 0;
// The answer that looks like a copy, held back (see settle rule 4).
struct Held {
  bool on = false;
  bool mixed = false;  // copies of different texts came: no answer can be told
  uint32_t hash = 0;
  long long until_ms = 0;
  ssize_t len = 0;
  char text[SYSCFG_BUF_SIZE];
};
Held held;
Watch watch;
// What has been said once already (said again only after it stopped being so).
bool told_untrusted = false;
bool told_name_taken = false;

// The timers' clock (CLOCK_MONOTONIC unless a test replaced it), so that
// the loop's queries see the quiet time pass as their timer does.
long long now_ms() {
  struct timeval tv;
  timer_now(&tv);
  return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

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
  quiet_until_ms = 0;
  held.on = false;
  for (Seen &e : seen) e = Seen();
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

uint32_t text_hash(const char *buf, ssize_t n) {
  uint32_t h = 2166136261u ^ (uint32_t)n;
  for (ssize_t i = 0; i < n; i++) h = (h ^ (uint8_t)buf[i]) * 16777619u;
  return h;
}

// Notes a datagram from the server and tells whether it may be a copy: the
// same text as one that came within the quiet time and has had no copy
// yet.  A hash that two texts share only makes an answer wait.
bool copy_like(const char *buf, ssize_t n) {
  uint32_t h = text_hash(buf, n);
  long long now = now_ms();
  bool copy = false;
  for (Seen &e : seen)
    if (!copy && e.at_ms != 0 && !e.copied && e.hash == h && now - e.at_ms < request_quiet_ms) {
      e.copied = true;
      copy = true;
    }
  seen[seen_next] = Seen{h, now, copy};
  seen_next = (seen_next + 1) % kSeen;
  return copy && request_quiet_ms > 0;
}

// Counts a datagram against the unsettled request.  The reply that settles
// a listing starts its quiet time, which the next listing waits out.
void settle_with(const char *buf, ssize_t n) {
  if (expect == SYSCFG_EXPECT_ONE || (expect == SYSCFG_EXPECT_LIST && is_end_mark(buf, n))) {
    expect = 0;
    abandoned = false;
    held.on = false;
    quiet_until_ms = request_quiet_ms > 0 ? now_ms() + request_quiet_ms : 0;
  }
}

// Reads everything queued, as the late replies of abandoned requests (or
// strays when nothing is unsettled); what looks like a copy settles
// nothing.  Returns how many datagrams it read.
int drain() {
  char junk[SYSCFG_BUF_SIZE];
  for (int count = 0;; count++) {
    ssize_t n = recv_from_server(junk, sizeof junk);
    if (n < 0) return count;
    if (!copy_like(junk, n)) settle_with(junk, n);
  }
}

// Holds back an answer that may be a copy.  It is taken when no other
// datagram comes within the quiet time and twice the server's last answer
// time (then it was the answer, whose text happened to repeat a recent
// one); an answer of another text that comes meanwhile is taken instead.
void hold(const char *buf, ssize_t n) {
  uint32_t h = text_hash(buf, n);
  if (!held.on) {
    held.on = true;
    held.mixed = false;
    held.until_ms = now_ms() + request_quiet_ms + 2 * latency_ms;
  } else if (h != held.hash) {
    held.mixed = true;
  }
  held.hash = h;
  held.len = n;
  memcpy(held.text, buf, (size_t)n);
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
  int fd = unix_bind(name);
  if (fd >= 0) {
    told_name_taken = false;
  } else if (errno == EADDRINUSE && !told_name_taken) {
    // Someone else holds the name the server answers to: whatever it would
    // send there is not ours to read, so the server is as good as absent.
    told_name_taken = true;
    DLOG("configuration client name @%s is taken by another socket: the configuration "
         "server counts as unreachable",
         name + 1);
  }
  return fd;
}

// Whether the server's file may be believed: a socket (or a link to one)
// owned by root or by this process's user.  Anyone may create a file in
// /tmp while the server is away, but only its owner can replace it there.
// Says once why not.
bool trusted(const char *path, const struct stat &link_st, const struct stat &st) {
  uid_t self = geteuid();
  auto owner_ok = [self](uid_t uid) { return uid == 0 || uid == self; };
  const char *why = nullptr;
  uid_t uid = 0;
  if (!owner_ok(link_st.st_uid)) {
    why = "is owned by uid %u, not by root or uid %u";
    uid = link_st.st_uid;
  } else if (!S_ISSOCK(st.st_mode)) {
    why = "is not a socket";
  } else if (!owner_ok(st.st_uid)) {
    why = "is owned by uid %u, not by root or uid %u";
    uid = st.st_uid;
  }
  if (!why) {
    told_untrusted = false;
    return true;
  }
  if (!told_untrusted) {
    told_untrusted = true;
    char reason[96];
    snprintf(reason, sizeof reason, why, (unsigned)uid, (unsigned)self);
    DLOG("configuration server %s %s: not trusted; the settings come from the environment", path,
         reason);
  }
  return false;
}

// The server's file as it stands: false (no server) when there is none or
// it is not to be trusted; st is the socket's own (a link followed).
bool server_file(struct stat *st) {
  struct stat link_st;
  if (lstat(kServerPath, &link_st) != 0) return false;
  *st = link_st;
  if (S_ISLNK(link_st.st_mode) && stat(kServerPath, st) != 0) return false;
  return trusted(kServerPath, link_st, *st);
}

}  // namespace

int syscfg_link_prepare(void) {
  abandoned = true;  // whoever sent the unsettled request has stopped waiting
  struct stat st;
  // No file (or none to trust), no server.  A request still owed by the
  // connected socket (a server being restarted may still answer) stays
  // unsettled.
  if (!server_file(&st)) return SYSCFG_LINK_NO_SERVER;
  held.on = false;  // what it held is the abandoned request's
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
      !server_file(&after) || !same(after, Identity{st.st_dev, st.st_ino})) {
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
  for (Seen &e : seen) e = Seen();
  drain();
  expect = 0;
  quiet_until_ms = 0;
  return SYSCFG_LINK_READY;
}

int syscfg_link_quiet_left(void) {
  if (quiet_until_ms == 0) return 0;
  long long left = quiet_until_ms - now_ms();
  if (left <= 0) {
    quiet_until_ms = 0;
    return 0;
  }
  return (int)left;
}

void syscfg_link_end_quiet(void) { quiet_until_ms = 0; }

int syscfg_link_drain(void) { return client_fd >= 0 ? drain() : 0; }

int syscfg_link_send(const void *buf, size_t len, int what, int quiet_ms) {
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
  request_quiet_ms = quiet_ms > 0 ? quiet_ms : 0;
  sent_at_ms = now_ms();
  held.on = false;
  return (int)n;
}

int syscfg_link_recv(char *buf, size_t size) {
  for (;;) {
    memset(buf, 0, size);
    if (client_fd < 0 || !expect) return SYSCFG_LINK_FAILED;
    ssize_t n = recv_from_server(buf, size);
    if (n == SYSCFG_LINK_AGAIN) {
      if (!held.on || syscfg_link_hold_left() > 0) return SYSCFG_LINK_AGAIN;
      held.on = false;
      if (held.mixed) {
        // Copies of two texts and no other answer: which one answers is not
        // known, so none does; a late answer still settles the request.
        abandoned = true;
        return SYSCFG_LINK_FAILED;
      }
      size_t len = (size_t)held.len < size ? (size_t)held.len : size;
      memcpy(buf, held.text, len);
      settle_with(buf, (ssize_t)len);
      return (int)len;
    }
    if (n < 0) {
      abandoned = true;
      held.on = false;
      return SYSCFG_LINK_FAILED;
    }
    bool copy = copy_like(buf, n);
    if (abandoned) {
      if (!copy) settle_with(buf, n);
      continue;
    }
    if (copy && expect == SYSCFG_EXPECT_ONE) {
      hold(buf, n);
      continue;
    }
    if (expect == SYSCFG_EXPECT_ONE) latency_ms = now_ms() - sent_at_ms;
    settle_with(buf, n);
    return (int)n;
  }
}

int syscfg_link_hold_left(void) {
  if (!held.on) return 0;
  long long left = held.until_ms - now_ms();
  return left > 0 ? (int)left : 0;
}

void syscfg_link_end_hold(void) { held.until_ms = 0; }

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
