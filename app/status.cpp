// The status socket and the SIGUSR1 dump.
#include "app/status.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "app/cli.h"
#include "app/instance_lock.h"
#include "app/line_stats.h"
#include "app/status_proto.h"
#include "app/status_report.h"
#include "lib/app/app.h"
#include "lib/app/options.h"
#include "lib/app/signal_event.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"

namespace {

constexpr int kBacklog = STATUS_MAX_PEERS;
constexpr mode_t kOwnerOnlyUmask = 0177;  // socket file 0600
constexpr mode_t kGroupUmask = 0117;      // socket file 0660
constexpr mode_t kGroupMode = 0660;

struct Peer {
  int fd = -1;
  struct app_timer *timer = nullptr;  // STATUS_PEER_MS, then the peer is dropped
  char request[VOK_STATUS_REQUEST_MAX + 1] = {};
  int request_len = 0;
  char *reply = nullptr;
  size_t reply_len = 0;
  size_t reply_sent = 0;
};

Peer g_peers[STATUS_MAX_PEERS];
int g_listen = -1;
struct app_timer *g_accept_pause = nullptr;
char g_path[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
bool g_bound = false;
dev_t g_dev = 0;
ino_t g_ino = 0;
bool g_exit_hook = false;
constexpr int kDumpSignals[] = {SIGUSR1};
int64_t g_started_us = 0;

void peer_callback(void *object, int bits, int fd);

int64_t wall_seconds() { return (int64_t)time(nullptr); }

// The channels as they are now, for a report.
struct status_view current_view() {
  return {cli_channel_list(), line_stats_clock_now_us(), wall_seconds(), g_started_us};
}

void peer_drop(Peer *p) {
  if (p->fd < 0) return;
  unregister_and_close(p->fd, p, peer_callback);
  p->fd = -1;
  destroy_timer(p->timer);
  p->timer = nullptr;
  free(p->reply);
  p->reply = nullptr;
  p->reply_len = p->reply_sent = 0;
  p->request_len = 0;
}

void peer_expired(void *object) { peer_drop(static_cast<Peer *>(object)); }

// Sends what the socket takes now; the peer is dropped once all is out
// (closing ends the reply) or the send fails.
void peer_write(Peer *p) {
  while (p->reply_sent < p->reply_len) {
    ssize_t n = send(p->fd, p->reply + p->reply_sent, p->reply_len - p->reply_sent,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      p->reply_sent += (size_t)n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    break;
  }
  peer_drop(p);
}

void peer_answer(Peer *p) {
  char *req = p->request;
  int len = p->request_len;
  while (len > 0 && (req[len - 1] == '\n' || req[len - 1] == '\r' || req[len - 1] == ' ')) len--;
  req[len] = 0;
  while (*req == ' ') req++;
  int json = -1;
  if (*req == 0 || strcmp(req, VOK_STATUS_REQUEST_TABLE) == 0) json = 0;
  if (strcmp(req, VOK_STATUS_REQUEST_JSON) == 0) json = 1;
  if (json < 0) {
    p->reply = strdup(VOK_STATUS_ERROR_PREFIX "unknown request\n");
    p->reply_len = p->reply ? strlen(p->reply) : 0;
  } else {
    const struct status_view view = current_view();
    size_t size = status_report_size(json, view);
    p->reply = (char *)malloc(size);
    if (p->reply) p->reply_len = status_report(p->reply, size, json, view);
  }
  if (!p->reply) {
    peer_drop(p);
    return;
  }
  set_sock_events(p->fd, POLLOUT, p, peer_callback);
  peer_write(p);
}

// Reads the request line: complete at a line feed, at the end of the
// peer's writing, or when it fills its buffer (then refused).
void peer_read(Peer *p) {
  int room = VOK_STATUS_REQUEST_MAX - p->request_len;
  ssize_t n = recv(p->fd, p->request + p->request_len, (size_t)room, MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) peer_drop(p);
    return;
  }
  p->request_len += (int)n;
  bool complete = n == 0 || memchr(p->request, '\n', (size_t)p->request_len) != nullptr;
  if (!complete && p->request_len >= VOK_STATUS_REQUEST_MAX) {
    p->request_len = 0;
    p->reply = strdup(VOK_STATUS_ERROR_PREFIX "request too long\n");
    p->reply_len = p->reply ? strlen(p->reply) : 0;
    if (!p->reply) {
      peer_drop(p);
      return;
    }
    set_sock_events(p->fd, POLLOUT, p, peer_callback);
    peer_write(p);
    return;
  }
  if (!complete) return;
  char *nl = (char *)memchr(p->request, '\n', (size_t)p->request_len);
  if (nl) p->request_len = (int)(nl - p->request);
  peer_answer(p);
}

void peer_callback(void *object, int bits, int fd) {
  (void)fd;
  Peer *p = static_cast<Peer *>(object);
  if (p->reply) {
    if (bits & (APP_EV_WRITE | APP_EV_ERROR)) peer_write(p);
    return;
  }
  if (bits & APP_EV_READ) peer_read(p);
  if (p->fd >= 0 && !p->reply && (bits & APP_EV_ERROR)) peer_drop(p);
}

void accept_callback(void *object, int bits, int fd);

void accept_resume(void *object) {
  (void)object;
  stop_timer(g_accept_pause);
  // Not watched again yet: another pause, then another try.
  if (g_listen >= 0 && register_sock(g_listen, POLLIN, nullptr, accept_callback) < 0) start_timer(g_accept_pause, -1);
}

void accept_callback(void *object, int bits, int fd) {
  (void)object;
  if (!(bits & APP_EV_READ)) return;
  // A bounded number per wake-up, so that a flood of connections cannot
  // keep the loop here.
  for (int i = 0; i <= STATUS_MAX_PEERS; i++) {
    int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The backlog would stay readable and spin the loop: pause instead.
        LOGSYSERR();
        unregister_sock(fd, nullptr, accept_callback);
        if (g_accept_pause) start_timer(g_accept_pause, -1);
      }
      return;
    }
    Peer *p = nullptr;
    for (Peer &q : g_peers)
      if (q.fd < 0) {
        p = &q;
        break;
      }
    if (!p) {
      close(c);  // busy: the client sees the connection closed at once
      continue;
    }
    p->timer = create_timer(STATUS_PEER_MS, p, peer_expired);
    if (!p->timer || register_sock(c, POLLIN, p, peer_callback) < 0) {
      destroy_timer(p->timer);
      p->timer = nullptr;
      close(c);
      continue;
    }
    start_timer(p->timer, -1);
    p->fd = c;
  }
}

// True when a process listens at path now.
bool socket_alive(const char *path, const struct sockaddr_un *addr) {
  (void)path;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int r = connect(s, (const struct sockaddr *)addr, sizeof *addr);
  bool alive = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
  close(s);
  return alive;
}

// The group of the option: a name or a number.  False when there is none.
bool group_of(const char *text, gid_t *gid) {
  char *end = nullptr;
  unsigned long n = strtoul(text, &end, 10);
  if (end != text && *end == 0) {
    *gid = (gid_t)n;
    return true;
  }
  struct group *g = getgrnam(text);
  if (!g) return false;
  *gid = g->gr_gid;
  return true;
}

int open_socket(const char *path, const char *group) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    DLOG("status socket %s: path too long; no status socket", path);
    return -1;
  }
  memcpy(addr.sun_path, path, strlen(path));
  gid_t gid = 0;
  bool with_group = group && *group;
  if (with_group && !group_of(group, &gid)) {
    DLOG("status-group %s: no such group; the status socket stays at mode 0600", group);
    with_group = false;
  }
  struct stat st;
  if (lstat(path, &st) == 0) {
    // Never remove what is not ours to remove.
    if (!S_ISSOCK(st.st_mode)) {
      DLOG("status socket %s: something that is not a socket is there; no status socket", path);
      return -1;
    }
    if (socket_alive(path, &addr)) {
      DLOG("status socket %s is served by another process; no status socket here", path);
      return -1;
    }
    unlink(path);
  }
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    LOGSYSERR();
    return -1;
  }
  // Born with its final mode, 0600 or with a group 0660 (no window in
  // which others could connect, no chmod afterwards); no umask widens it.
  mode_t old = umask(with_group ? kGroupUmask : kOwnerOnlyUmask);
  int r = bind(s, (const struct sockaddr *)&addr, sizeof addr);
  umask(old);
  if (r < 0 || listen(s, kBacklog) < 0) {
    DLOG("status socket %s: %m; no status socket", path);
    close(s);
    return -1;
  }
  // The file itself from here on, pinned: in a directory that others may
  // write, a link or another file may stand at the path by now, and
  // nothing may follow it or change it.
  int file = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0 || fstat(file, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    DLOG("status socket %s: replaced by something else after the bind; no status socket", path);
    if (file >= 0) close(file);
    close(s);
    return -1;
  }
  mode_t mode = with_group ? kGroupMode : 0600;
  if (with_group && fchownat(file, "", (uid_t)-1, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    // The group of the service's own user must not keep what was meant for
    // the other: back to 0600, on the pinned file.
    int err = errno;
    char pinned[32];
    snprintf(pinned, sizeof pinned, "/proc/self/fd/%d", file);
    if (chmod(pinned, 0600) != 0) {
      DLOG("status socket %s: mode 0600: %m; no status socket", path);
      close(file);
      close(s);
      struct stat now;
      if (lstat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) unlink(path);
      return -1;
    }
    errno = err;
    DLOG("status socket %s: group %s: %m; left at mode 0600", path, group);
    mode = 0600;
  }
  close(file);
  // Without its pause timer the listener could be lost for good.
  struct app_timer *pause = create_timer(STATUS_ACCEPT_PAUSE_MS, nullptr, accept_resume);
  if (!pause || register_sock(s, POLLIN, nullptr, accept_callback) < 0) {
    DLOG("status socket %s: %m; no status socket", path);
    destroy_timer(pause);
    close(s);
    struct stat now;
    if (lstat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) unlink(path);
    return -1;
  }
  g_dev = st.st_dev;
  g_ino = st.st_ino;
  snprintf(g_path, sizeof g_path, "%s", path);
  g_bound = true;
  g_listen = s;
  g_accept_pause = pause;
  if (!g_exit_hook) {
    atexit(status_shutdown);
    g_exit_hook = true;
  }
  DLOG("status socket %s, mode %04o", path, (unsigned)mode);
  return 0;
}

// At most one dump per STATUS_DUMP_MIN_MS: a request that comes sooner is
// served when that time is up (once, however many came), so that a storm
// of SIGUSR1 cannot flood the log.
int64_t g_last_dump_us = -1;
struct app_timer *g_dump_timer = nullptr;
struct signal_event *g_dump_event = nullptr;

void dump_now() {
  g_last_dump_us = line_stats_clock_now_us();
  status_log_table();
}

void dump_due(void *object) {
  (void)object;
  stop_timer(g_dump_timer);
  dump_now();
}

// Several signals before the loop came round are one dump.
void dump_on_signal(void *object, int sig) {
  (void)object;
  (void)sig;
  int64_t since_us = line_stats_clock_now_us() - g_last_dump_us;
  if (g_last_dump_us < 0 || since_us >= (int64_t)STATUS_DUMP_MIN_MS * 1000 || !g_dump_timer) {
    dump_now();
    return;
  }
  if (timer_armed(g_dump_timer)) return;  // the next dump is set already
  g_dump_timer->period = (int)((STATUS_DUMP_MIN_MS * 1000 - since_us + 999) / 1000);
  start_timer(g_dump_timer, 1);
}

void log_table_line(const char *line) { DLOG("%s", line); }

}  // namespace

int status_init(void) {
  g_started_us = line_stats_clock_now_us();
  g_dump_timer = create_timer(STATUS_DUMP_MIN_MS, nullptr, dump_due);
  g_dump_event = signal_event_create(kDumpSignals, nullptr, dump_on_signal);
  const char *path = app_getopt("status-socket", 0);
  if (!path) path = VOK_STATUS_SOCKET_DEFAULT;
  if (!*path) return 0;
  if (runtime_dir_prepare(path, "; no status socket") < 0) return -1;
  return open_socket(path, app_getopt("status-group", 0));
}

void status_log_table(void) {
  status_report_lines(log_table_line, current_view());
}

const char *status_socket_path(void) { return g_bound ? g_path : nullptr; }

void status_shutdown(void) {
  if (g_dump_event) {
    signal_event_destroy(g_dump_event);
    g_dump_event = nullptr;
    signal(SIGUSR1, SIG_IGN);  // a stopping service dumps nothing, and is not ended by it
  }
  destroy_timer(g_dump_timer);
  g_dump_timer = nullptr;
  for (Peer &p : g_peers) peer_drop(&p);
  if (g_listen >= 0) {
    unregister_and_close(g_listen, nullptr, accept_callback);
    g_listen = -1;
  }
  if (!g_bound) return;
  g_bound = false;
  // Only the file this process made: a later instance may have its own there.
  struct stat st;
  if (lstat(g_path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == g_dev && st.st_ino == g_ino)
    unlink(g_path);
}
