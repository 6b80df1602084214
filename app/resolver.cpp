// Host-name lookups in short-lived child processes, answered through a
// socket pair whose parent end the event loop watches.
#include "app/resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/app/app.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"

struct resolver {
  pid_t pid;
  int fd;                     // the parent's end of the answer channel; -1 once closed
  struct app_timer *timer;    // the bound, then the retries of the wait
  void *object;
  resolve_done_t done;        // null once called or cancelled
  bool reaping;               // answer given; only the wait is left
};

namespace {

// The child's end of the answer channel.  Everything above it is closed.
constexpr int kChildOut = 3;
// A child that has answered is a moment away from its exit; until the wait
// finds it gone it is looked for again this often.
constexpr int kReapRetryMs = 10;
// For a system without close_range(): descriptors to close by hand when
// the limit of open descriptors cannot be read.
constexpr long kFallbackOpenMax = 1024;

int g_children = 0;

// Closes every descriptor from first up.  Kernels before 5.9 lack
// close_range(); they get one close() per possible descriptor.
void close_from(int first) {
  if (close_range((unsigned)first, ~0U, 0) == 0) return;
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0) max = kFallbackOpenMax;
  for (long fd = first; fd < max; fd++) close((int)fd);
}

[[noreturn]] void run_child(int out, int parent_end, const char *name, resolve_lookup_t lookup) {
  // The parent's end first: a copy kept here (on a low number, when the
  // service runs without standard descriptors) would hide the parent's
  // close from the wait below.
  close(parent_end);
  if (out != kChildOut) {
    dup2(out, kChildOut);
    close(out);
  }
  close_from(kChildOut + 1);
  struct resolve_answer a;
  memset(&a, 0, sizeof a);
  h_errno = 0;
  a.code = lookup(name, a.addr, (int)sizeof a.addr);
  a.err = errno;
  a.h_err = h_errno;
  // One record on a packet socket: the parent reads all of it or nothing.
  // Without SIGPIPE when the parent has given up already: the service's
  // handler would log it as its own.
  ssize_t n = send(kChildOut, &a, sizeof a, MSG_NOSIGNAL);
  // The child stays until the parent closes its end (or dies): until then
  // its pid cannot belong to any other process, so a kill at the bound
  // reaches no stranger, and the parent never sees the channel hang up
  // before it has read the answer.
  char c;
  while (n == (ssize_t)sizeof a && read(kChildOut, &c, 1) < 0 && errno == EINTR) {
  }
  _exit(n == (ssize_t)sizeof a ? 0 : 1);
}

// True while the child exists and has not been waited for: only then is
// its pid certainly still its own.
bool child_unwaited(struct resolver *r) {
  if (r->pid <= 0) return false;
  int status;
  pid_t w = waitpid(r->pid, &status, WNOHANG);
  if (w == 0) return true;
  // Waited for now, or (SIGCHLD ignored) already gone.
  r->pid = 0;
  g_children--;
  return false;
}

void resolver_readable(void *object, int bits, int fd);

void close_channel(struct resolver *r) {
  if (r->fd < 0) return;
  unregister_and_close(r->fd, r, resolver_readable);
  r->fd = -1;
}

void free_resolver(struct resolver *r) {
  destroy_timer(r->timer);
  free(r);
}

// Waits for the child without blocking: frees the record once it is gone,
// otherwise looks again in a moment.
void reap(struct resolver *r) {
  r->reaping = true;
  if (child_unwaited(r)) {
    r->timer->period = kReapRetryMs;
    if (start_timer(r->timer, 1) == 0) return;
    // No memory for the timer: the child is left to the kernel (SIGCHLD
    // ignored) rather than the record kept for ever.
    LOGSYSERR();
  }
  free_resolver(r);
}

// Ends the wait for an answer: the channel is closed, done is called once and
// the record goes on to the wait for the child.
void deliver(struct resolver *r, const struct resolve_answer *a) {
  stop_timer(r->timer);
  close_channel(r);
  resolve_done_t done = r->done;
  void *object = r->object;
  r->done = nullptr;
  reap(r);
  if (done) done(object, a);
}

void resolver_tick(void *object) {
  struct resolver *r = (struct resolver *)object;
  if (r->reaping) {
    reap(r);
    return;
  }
  if (child_unwaited(r)) kill(r->pid, SIGKILL);
  struct resolve_answer a;
  memset(&a, 0, sizeof a);
  a.code = RESOLVE_TIMED_OUT;
  a.err = ETIMEDOUT;
  deliver(r, &a);
}

void resolver_readable(void *object, int bits, int fd) {
  (void)bits;
  struct resolver *r = (struct resolver *)object;
  struct resolve_answer a;
  memset(&a, 0, sizeof a);
  ssize_t n = read(fd, &a, sizeof a);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n != (ssize_t)sizeof a) {
    // Ended without its answer: a lookup that crashed.
    memset(&a, 0, sizeof a);
    a.code = RESOLVE_NO_CHILD;
    a.err = n < 0 ? errno : EPIPE;
  }
  a.addr[sizeof a.addr - 1] = '\0';
  deliver(r, &a);
}

}  // namespace

int system_lookup(const char *name, char *out, int size) {
  struct hostent *h = gethostbyname(name);
  if (!h) return RESOLVE_NOT_FOUND;
  if (h->h_addrtype != AF_INET && h->h_addrtype != AF_INET6) return RESOLVE_BAD_FAMILY;
  if (!h->h_addr_list || !h->h_addr_list[0]) return RESOLVE_NO_ADDRESS;
  if (!inet_ntop(h->h_addrtype, h->h_addr_list[0], out, (socklen_t)size)) return RESOLVE_NO_ADDRESS;
  return RESOLVE_OK;
}

struct resolver *resolver_start(const char *name, resolve_lookup_t lookup, int timeout_ms,
                                void *object, resolve_done_t done) {
  struct resolver *r = (struct resolver *)calloc(1, sizeof *r);
  if (!r) return nullptr;
  r->object = object;
  r->done = done;
  r->fd = -1;
  r->timer = create_timer(timeout_ms, r, resolver_tick);
  // A connected pair of packet sockets rather than a pipe: the child also
  // learns from it when the parent has done with it.
  int p[2];
  if (!r->timer || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p) != 0) {
    int err = errno;
    free_resolver(r);
    errno = err;
    return nullptr;
  }
  pid_t pid = fork();
  if (pid == 0) run_child(p[1], p[0], name, lookup);
  int err = errno;
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    free_resolver(r);
    errno = err;
    return nullptr;
  }
  g_children++;
  r->pid = pid;
  r->fd = p[0];
  fcntl(r->fd, F_SETFL, fcntl(r->fd, F_GETFL) | O_NONBLOCK);
  if (register_sock(r->fd, POLLIN, r, resolver_readable) < 0 || start_timer(r->timer, 1) != 0) {
    resolver_cancel(r);
    errno = ENOMEM;
    return nullptr;
  }
  return r;
}

void resolver_cancel(struct resolver *r) {
  if (!r) return;
  r->done = nullptr;
  stop_timer(r->timer);
  close_channel(r);
  if (child_unwaited(r)) kill(r->pid, SIGKILL);
  reap(r);
}

int resolver_children(void) { return g_children; }
