// The event loop and its descriptor registry, on one epoll instance.
#include "lib/app/app.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>


#include "lib/app/timer.h"
#include "lib/log/log.h"

int app_quit_code = 0;

namespace {

constexpr int kQuitPasses = 1000;
constexpr int kFirstEvents = 16;
constexpr short kReadEvents = POLLIN | POLLPRI;
// Bits that a wait reports whether asked for or not.
constexpr int kAlwaysReported = POLLERR | POLLHUP;
// What poll() reports for a descriptor without a poll operation (a regular
// file): always ready.
constexpr int kFileReady = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
// How much later than asked the kernel may end the loop's waits.  Its
// default of 50 us (for grouping wake-ups) showed as the whole p99 lateness
// of 1 ms timers; the waits are computed to the microsecond, and a tighter
// slack costs no CPU, only the kernel's freedom to merge this thread's
// wake-ups with others'.
constexpr unsigned long kTimerSlackNs = 1000;
// Without epoll_pwait2: waits this long or longer are rounded to whole
// milliseconds (see wait_events).
constexpr long kExactBelowMs = 10;
// A slot drained this often (sock_drained) rests this long: a flood is
// then read once a rest, in batches, instead of a few datagrams a wake-up.
constexpr int kRestMs = 1;
constexpr int kBusyServes = 4;  // drains within one rest period that make it rest

struct sock_slot {
  int fd;
  int events;  // asked for (poll bits)
  void *object;
  sock_callback_t callback;
  uint64_t order;                   // registration sequence: the dispatch order
  struct sock_slot *prev, *next;    // every slot, in registration order
  struct sock_slot *fd_next;        // the descriptor's slots, in registration order
  int ready;                        // bits of the wait being dispatched; 0: not pending
  bool dead;                        // unregistered while a dispatch may still hold it
  // sock_drained(): its drains in the window that began at window_us, and
  // the rest list.
  bool resting;                     // its events left out of the descriptor's mask
  int serves;
  int64_t window_us;
  struct sock_slot *rest_next;
};

// How a descriptor is watched.
enum fd_state : unsigned char {
  FD_UNUSED = 0,  // no slot
  FD_EPOLL,       // in the epoll set with `mask`
  FD_FILE,        // epoll refused it (EPERM: no poll operation): always ready
  FD_BAD,         // epoll refused it (EBADF: not open): an error at every cycle
};

struct fd_entry {
  struct sock_slot *first;
  int mask;  // union of the slots' events, as given to epoll
  fd_state state;
};

// The registry.  g_fds is indexed by descriptor (it grows by doubling and
// never shrinks); g_first/g_last chain every slot in registration order.
struct fd_entry *g_fds = nullptr;
int g_fd_cap = 0;
struct sock_slot *g_first = nullptr, *g_last = nullptr;
int g_slots = 0;
uint64_t g_registrations = 0;
int g_watched = 0;  // descriptors in the epoll set
// Descriptors refused by epoll (FD_FILE, FD_BAD): served by hand each cycle.
int *g_refused = nullptr;
int g_refused_count = 0, g_refused_cap = 0;

// The epoll instance, made at the first use.  A forked child gets a copy of
// the descriptor that still names the parent's instance: changing it would
// change the parent's set, so the child makes its own at its first use.
int g_epfd = -1;
bool g_inherited = false;
bool g_atfork = false;
// epoll_pwait2() (microsecond time-outs) until the kernel says it has none.
bool g_pwait2 = true;

// One wait's events, room for every watched descriptor so that one wait
// reports them all.
struct epoll_event *g_events = nullptr;
int g_events_cap = 0;

// Ready slots being dispatched, as a stack: a nested cycle (_app_schedule
// inside a callback) pushes its own above the outer cycle's.
struct sock_slot **g_ready = nullptr;
int g_ready_cap = 0, g_ready_top = 0;
int g_dispatch_depth = 0;
// Slots unregistered during a dispatch, freed when the outermost one ends.
struct sock_slot *g_dead = nullptr;

// Resting slots (sock_drained) and the one timer that ends every rest.
struct sock_slot *g_resting = nullptr;
struct app_timer *g_rest_timer = nullptr;

int64_t last_now_us() {
  struct timeval tv;
  timer_last_now(&tv);
  return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

// The logged call stack holds plain code addresses.
const void *code_address(sock_callback_t cb) { return reinterpret_cast<const void *>(cb); }

int event_bits(int revents) {
  int bits = 0;
  if (revents & kReadEvents) bits |= APP_EV_READ;
  if (revents & POLLOUT) bits |= APP_EV_WRITE;
  if (revents & ~(kReadEvents | POLLOUT)) bits |= APP_EV_ERROR;
  return bits;
}

// Grows *array to at least `want` entries, doubling from `first`; new
// entries are zeroed.  On failure nothing changes.  For the registry's
// plain records and pointers.
template <typename T>
bool grow(T **array, int *cap, int want, int first) {
  if (want <= *cap) return true;
  int n = *cap ? *cap : first;
  while (n < want) n *= 2;
  void *p = realloc(static_cast<void *>(*array), (size_t)n * sizeof(T));
  if (!p) return false;
  memset(static_cast<char *>(p) + (size_t)*cap * sizeof(T), 0, (size_t)(n - *cap) * sizeof(T));
  *array = static_cast<T *>(p);
  *cap = n;
  return true;
}

void on_fork_child() {
  if (g_epfd >= 0) g_inherited = true;
}

int epoll_set(int op, int fd, int mask) {
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = (uint32_t)mask;
  ev.data.fd = fd;
  return epoll_ctl(g_epfd, op, fd, &ev);
}

// Tells the kernel fd's mask: added when new, changed when watched, and
// the other way round when the kernel's view differs (a descriptor closed
// while registered, its number reused).  Returns 0, or the error.
int watch(int fd) {
  struct fd_entry *e = &g_fds[fd];
  int op = e->state == FD_EPOLL ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_set(op, fd, e->mask) == 0) return 0;
  if (errno == EEXIST) return epoll_set(EPOLL_CTL_MOD, fd, e->mask) == 0 ? 0 : errno;
  if (errno == ENOENT) return epoll_set(EPOLL_CTL_ADD, fd, e->mask) == 0 ? 0 : errno;
  return errno;
}

// In a forked child: lets go of the parent's instance.  Not closed: the
// child may have closed it already and reused the number (it goes at exec,
// being close-on-exec).  The registry's descriptors go into the child's own
// instance when have_epoll() makes it.
void drop_inherited() {
  if (!g_inherited) return;
  g_epfd = -1;
  g_inherited = false;
}

// Makes the epoll instance when there is none (or only the parent's).
bool have_epoll() {
  drop_inherited();
  if (g_epfd >= 0) return true;
  if (!g_atfork) g_atfork = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
  if (!grow(&g_events, &g_events_cap, kFirstEvents, kFirstEvents)) return false;
  g_epfd = epoll_create1(EPOLL_CLOEXEC);
  if (g_epfd < 0) return false;
  // A child's own instance, with what the registry holds.
  for (int fd = 0; fd < g_fd_cap; fd++)
    if (g_fds[fd].state == FD_EPOLL && epoll_set(EPOLL_CTL_ADD, fd, g_fds[fd].mask) != 0)
      DLOG("cannot watch descriptor %d: %m", fd);
  return true;
}

// What the kernel is asked for: a resting slot's events wait for its rest
// to end (errors and hang-ups are reported all the same).
int union_mask(const struct fd_entry *e) {
  int mask = 0;
  for (const struct sock_slot *s = e->first; s; s = s->fd_next)
    if (!s->resting) mask |= s->events;
  return mask;
}

void refused_add(int fd) {
  // Room was made before the registration went ahead.
  g_refused[g_refused_count++] = fd;
}

void refused_remove(int fd) {
  for (int i = 0; i < g_refused_count; i++) {
    if (g_refused[i] != fd) continue;
    g_refused[i] = g_refused[--g_refused_count];
    return;
  }
}

// Brings the kernel's view of fd in line with its slots after a change.
void rewatch(int fd, int old_mask) {
  struct fd_entry *e = &g_fds[fd];
  int mask = union_mask(e);
  e->mask = mask;
  if (e->first == nullptr) {
    if (e->state == FD_EPOLL) {
      // Fails harmlessly when the descriptor was closed already (or there
      // is no instance).
      epoll_ctl(g_epfd, EPOLL_CTL_DEL, fd, nullptr);
      g_watched--;
    } else if (e->state != FD_UNUSED) {
      refused_remove(fd);
    }
    e->state = FD_UNUSED;
    return;
  }
  // Without an instance (a child's, not made yet) the table is all there is.
  if (e->state == FD_EPOLL && mask != old_mask && g_epfd >= 0 && watch(fd) != 0)
    DLOG("cannot watch descriptor %d: %m", fd);
}

struct sock_slot *find_slot(int fd, void *object, sock_callback_t callback) {
  if (fd < 0 || fd >= g_fd_cap) return nullptr;
  for (struct sock_slot *s = g_fds[fd].first; s; s = s->fd_next)
    if (s->object == object && s->callback == callback) return s;
  return nullptr;
}

void free_dead() {
  while (g_dead) {
    struct sock_slot *s = g_dead;
    g_dead = s->next;
    free(s);
  }
}

void unrest(struct sock_slot *s) {
  for (struct sock_slot **p = &g_resting; *p; p = &(*p)->rest_next) {
    if (*p != s) continue;
    *p = s->rest_next;
    break;
  }
  s->rest_next = nullptr;
  s->resting = false;
  // Nothing rests: no wake-up for nothing.
  if (!g_resting && g_rest_timer) stop_timer(g_rest_timer);
}

// The end of every rest: the slots' events are watched again, and what
// arrived meanwhile is reported by the next wait.  A slot drained again
// within a rest period (the flood goes on: even what came meanwhile took
// more than one batch) rests again at once.
void rest_over(void *) {
  int64_t now = last_now_us();
  while (g_resting) {
    struct sock_slot *s = g_resting;
    int old = g_fds[s->fd].mask;
    unrest(s);
    s->window_us = now;
    s->serves = kBusyServes - 1;
    rewatch(s->fd, old);
  }
}

// Unlinks the slot and tells the kernel.  The callers let go of a parent's
// instance first (drop_inherited).
void release(struct sock_slot *s) {
  int fd = s->fd;
  struct fd_entry *e = &g_fds[fd];
  if (s->resting) unrest(s);
  for (struct sock_slot **p = &e->first; *p; p = &(*p)->fd_next) {
    if (*p != s) continue;
    *p = s->fd_next;
    break;
  }
  if (s->prev) s->prev->next = s->next;
  else g_first = s->next;
  if (s->next) s->next->prev = s->prev;
  else g_last = s->prev;
  g_slots--;
  rewatch(fd, e->mask);
  // A dispatcher may hold the slot in its list of ready ones.
  if (g_dispatch_depth > 0) {
    s->dead = true;
    s->ready = 0;
    s->next = g_dead;
    g_dead = s;
  } else {
    free(s);
  }
}

// Sorts slots by registration order, in place: a heapsort, as fast as
// std::sort for the few slots of a wait and a fifth of its code.
void sort_by_order(struct sock_slot **a, int n) {
  auto sift = [a](int root, int end) {
    struct sock_slot *s = a[root];
    for (int child; (child = 2 * root + 1) < end; root = child) {
      if (child + 1 < end && a[child]->order < a[child + 1]->order) child++;
      if (a[child]->order <= s->order) break;
      a[root] = a[child];
    }
    a[root] = s;
  };
  for (int i = n / 2 - 1; i >= 0; i--) sift(i, n);
  for (int end = n - 1; end > 0; end--) {
    struct sock_slot *top = a[0];
    a[0] = a[end];
    a[end] = top;
    sift(0, end);
  }
}

// Marks the slot pending with its share of the returned events.
void take(struct sock_slot *s, int revents) {
  int asked = s->resting ? 0 : s->events;  // another slot's events may be watched
  int bits = revents & (asked | kAlwaysReported | POLLNVAL);
  if (!bits || g_ready_top == g_ready_cap) return;  // full: still ready at the next wait
  s->ready = bits;
  g_ready[g_ready_top++] = s;
}

// Runs the callbacks of the slots made ready by n events of the last wait
// and by the descriptors that epoll refused, in registration order.  Each
// runs pushed on the logged call stack; a slot with an error bit gets the
// line "error: <fd>" logged before its callback, unless the only error is a
// hang-up of a descriptor that is also readable (a peer that closed its
// end: the callback reads the end of the stream).
void dispatch_sock_events(int n) {
  int base = g_ready_top;
  // Room for every slot: a nested cycle's slots go above the outer ones.
  grow(&g_ready, &g_ready_cap, base + g_slots, 16);
  for (int i = 0; i < n; i++) {
    int fd = g_events[i].data.fd;
    if (fd < 0 || fd >= g_fd_cap || g_fds[fd].state != FD_EPOLL) {
      // Left behind by a descriptor closed while registered, and reused.
      epoll_ctl(g_epfd, EPOLL_CTL_DEL, fd, nullptr);
      continue;
    }
    for (struct sock_slot *s = g_fds[fd].first; s; s = s->fd_next) take(s, (int)g_events[i].events);
  }
  for (int i = 0; i < g_refused_count; i++) {
    const struct fd_entry *e = &g_fds[g_refused[i]];
    for (struct sock_slot *s = e->first; s; s = s->fd_next)
      take(s, e->state == FD_BAD ? POLLNVAL : s->events & kFileReady);
  }
  int top = g_ready_top;
  if (top - base > 1) sort_by_order(g_ready + base, top - base);
  g_dispatch_depth++;
  for (int i = base; i < top; i++) {
    // Looked up afresh: a nested cycle may have moved the array.
    struct sock_slot *s = g_ready[i];
    if (s->dead || s->ready == 0) continue;  // unregistered, or served by a nested cycle
    int revents = s->ready;
    int bits = event_bits(revents);
    s->ready = 0;
    // A hang-up of a descriptor that is still readable is the end of its
    // stream, which the callback reads as such (a peer that closed): no line.
    bool end_of_stream =
        (revents & POLLIN) && !(revents & ~(POLLIN | POLLOUT | POLLHUP | POLLRDHUP));
    if ((bits & APP_EV_ERROR) && !end_of_stream) DLOG("error: %d", s->fd);
    const void *addr = code_address(s->callback);
    if (log_function_enter(addr)) s->callback(s->object, bits, s->fd);
    log_function_exit(addr);
  }
  g_ready_top = base;
  if (--g_dispatch_depth == 0) free_dead();
}

// True when a refused descriptor is ready now: the wait must not sleep.
bool refused_ready() {
  for (int i = 0; i < g_refused_count; i++) {
    const struct fd_entry *e = &g_fds[g_refused[i]];
    if (e->state == FD_BAD) return true;
    for (const struct sock_slot *s = e->first; s; s = s->fd_next)
      if (s->events & kFileReady) return true;
  }
  return false;
}

int epoll_pwait2_call(const struct timespec *limit) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
  return epoll_pwait2(g_epfd, g_events, g_events_cap, limit, nullptr);
#else
  (void)limit;
  errno = ENOSYS;
  return -1;
#endif
}

// One wait for events into g_events: limit null waits without limit, a
// zero limit does not wait.  Returns the number of events (0 at the limit),
// or -1.  The refused descriptors make it return at once.
int wait_events(const struct timespec *limit) {
  static const struct timespec kNow = {0, 0};
  // A rest whose timer was stopped (stop_all_timers) ends now.
  if (g_resting && !timer_armed(g_rest_timer)) rest_over(nullptr);
  if (!have_epoll()) return ppoll(nullptr, 0, limit, nullptr);
  if (g_refused_count && refused_ready()) limit = &kNow;
  if (!limit) return epoll_wait(g_epfd, g_events, g_events_cap, -1);
  if (limit->tv_sec == 0 && limit->tv_nsec == 0) return epoll_wait(g_epfd, g_events, g_events_cap, 0);
  if (g_pwait2) {
    int n = epoll_pwait2_call(limit);
    if (n >= 0 || errno != ENOSYS) return n;
    g_pwait2 = false;
    // The waits below end less exactly: timers that fire together stay so.
    timer_keep_schedule(false);
  }
  // Without epoll_pwait2, a wait of kExactBelowMs or more is one epoll_wait
  // in whole milliseconds, rounded up: at most 1 ms late on such a wait, and
  // one call however it ends.  A shorter one (the serial writers' 1 ms
  // beat, the 10 ms of silence that end a request) is waited for to the
  // microsecond on the epoll descriptor itself, which is read when it is
  // ready: rounded, it would end up to 1 ms late and make the beat drift.
  if (limit->tv_sec > 0 || limit->tv_nsec >= kExactBelowMs * 1000000L) {
    long long ms = (long long)limit->tv_sec * 1000 + (limit->tv_nsec + 999999) / 1000000;
    return epoll_wait(g_epfd, g_events, g_events_cap, ms > INT_MAX ? INT_MAX : (int)ms);
  }
  struct pollfd p = {g_epfd, POLLIN, 0};
  int r = ppoll(&p, 1, limit, nullptr);
  if (r <= 0) return r;
  return epoll_wait(g_epfd, g_events, g_events_cap, 0);
}

}  // namespace

int find_registered_sock(int fd, void *object, sock_callback_t callback) {
  struct sock_slot *slot = find_slot(fd, object, callback);
  if (!slot) return -1;
  int place = 0;
  for (struct sock_slot *s = g_first; s != slot; s = s->next) place++;
  return place;
}

int registered_sock_count(int fd) {
  if (fd < 0) return g_slots;
  int n = 0;
  if (fd < g_fd_cap)
    for (const struct sock_slot *s = g_fds[fd].first; s; s = s->fd_next) n++;
  return n;
}

int register_sock(int fd, int events, void *object, sock_callback_t callback) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  events &= 0xffff;
  if (!have_epoll()) return -1;
  struct sock_slot *s = find_slot(fd, object, callback);
  if (s) {
    int old = g_fds[fd].mask;
    s->events = events;
    rewatch(fd, old);
    return 0;
  }
  // All the room first, so that nothing can fail half-way.
  if (!grow(&g_fds, &g_fd_cap, fd + 1, 64) ||
      !grow(&g_events, &g_events_cap, g_watched + 1, kFirstEvents) ||
      !grow(&g_ready, &g_ready_cap, g_slots + 1, 16) ||
      !grow(&g_refused, &g_refused_cap, g_refused_count + 1, 4))
    return -1;
  s = static_cast<struct sock_slot *>(calloc(1, sizeof *s));
  if (!s) return -1;
  struct fd_entry *e = &g_fds[fd];
  if (e->state == FD_UNUSED) {
    e->mask = events;
    int err = watch(fd);
    if (err == 0) {
      e->state = FD_EPOLL;
      g_watched++;
    } else if (err == EPERM || err == EBADF) {
      e->state = err == EPERM ? FD_FILE : FD_BAD;
      refused_add(fd);
    } else {
      free(s);
      e->mask = 0;
      errno = err;
      return -1;
    }
  } else if (e->state == FD_EPOLL) {
    // Told to the kernel even when the mask stays: the number may name
    // another file than the one watched (closed while registered, reused).
    e->mask |= events;
    int err = watch(fd);
    if (err != 0) {
      e->mask = union_mask(e);
      free(s);
      errno = err;
      return -1;
    }
  }
  s->fd = fd;
  s->events = events;
  s->object = object;
  s->callback = callback;
  s->order = ++g_registrations;
  // Last of the descriptor's slots and of all slots.
  struct sock_slot **tail = &e->first;
  while (*tail) tail = &(*tail)->fd_next;
  *tail = s;
  s->prev = g_last;
  if (g_last) g_last->next = s;
  else g_first = s;
  g_last = s;
  g_slots++;
  return 0;
}

void set_sock_events(int fd, int events, void *object, sock_callback_t callback) {
  struct sock_slot *s = find_slot(fd, object, callback);
  if (!s) return;
  drop_inherited();
  int old = g_fds[fd].mask;
  s->events = events & 0xffff;
  rewatch(fd, old);
}

bool sock_resting(int fd, void *object, sock_callback_t callback) {
  struct sock_slot *s = find_slot(fd, object, callback);
  return s && s->resting;
}

void sock_drained(int fd, void *object, sock_callback_t callback) {
  struct sock_slot *s = find_slot(fd, object, callback);
  if (!s || s->resting) return;
  int64_t now = last_now_us();
  if (now - s->window_us >= kRestMs * 1000 || now < s->window_us) {
    s->window_us = now;
    s->serves = 0;
  }
  if (++s->serves < kBusyServes) return;
  if (!g_rest_timer) g_rest_timer = _create_timer(kRestMs, nullptr, rest_over, "rest_over");
  if (!g_rest_timer) return;  // no memory: it stays watched, as before
  drop_inherited();
  int old = g_fds[fd].mask;
  s->resting = true;
  s->serves = 0;
  s->rest_next = g_resting;
  g_resting = s;
  rewatch(fd, old);
  // One rest for all: the slots that rest meanwhile end theirs with it.
  if (!timer_armed(g_rest_timer)) start_timer(g_rest_timer, 1);
}

int unregister_sock(int fd, void *object, sock_callback_t callback) {
  struct sock_slot *s = find_slot(fd, object, callback);
  if (!s) return -1;
  drop_inherited();
  release(s);
  return 0;
}

int unregister_socks_of(void *object) {
  drop_inherited();
  int n = 0;
  for (struct sock_slot *s = g_first, *next; s; s = next) {
    next = s->next;
    if (s->object != object) continue;
    release(s);
    n++;
  }
  return n;
}

void unregister_all_socks(void) {
  drop_inherited();
  while (g_first) release(g_first);
}

int _app_schedule(void) {
  static const struct timespec kNow = {0, 0};
  int n = wait_events(&kNow);
  // The time of the event, for the callbacks' timer_last_now().
  struct timeval now;
  timer_now(&now);
  if (n > 0 || g_refused_count) dispatch_sock_events(n > 0 ? n : 0);
  return timer_check_timeout();
}

int app_wait_ready(int timeout_ms) {
  if (!have_epoll()) return poll(nullptr, 0, timeout_ms);
  if (g_refused_count && refused_ready()) return g_refused_count;
  return epoll_wait(g_epfd, g_events, g_events_cap, timeout_ms);
}

int app_run(void) {
  static const struct timespec kNow = {0, 0};
  // Per thread: it applies to the waits of the thread that runs the loop,
  // and is given back when the loop returns.
  int old_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  struct timeval now;
  timer_now(&now);
  while (app_quit_code == 0) {
    struct timespec left;
    int n = wait_events(timer_wait_from(&now, &left) ? &left : nullptr);
    // The time of the event that ended the wait, for the callbacks'
    // timer_last_now(); also the timer pass's when nothing was ready.
    timer_now(&now);
    if (n < 0) LOGSYSERR();
    if (n > 0 || g_refused_count) {
      dispatch_sock_events(n > 0 ? n : 0);
      timer_now(&now);
      // Served before a timer that fell due meanwhile: what became ready
      // while the callbacks ran (see the rule in app.h).
      if (n > 0 && app_quit_code == 0 && timer_due_at(&now)) {
        n = wait_events(&kNow);
        if (n > 0 || g_refused_count) {
          timer_now(&now);
          dispatch_sock_events(n > 0 ? n : 0);
          timer_now(&now);
        } else if (n < 0) {
          LOGSYSERR();
        }
      }
    }
    if (timer_fire_due(&now) > 0) timer_now(&now);
  }
  // Let timers that are due (or fall due) right now still fire.
  for (int i = 0; i < kQuitPasses; i++) timer_check_timeout();
  if (old_slack > 0) prctl(PR_SET_TIMERSLACK, (unsigned long)old_slack, 0, 0, 0);
  return app_quit_code & 0xffff;
}

void app_quit(unsigned int code) {
  // Bits 16-23 are set so that even code 0 ends the loop.
  app_quit_code = (int)((code & 0x00ffffffu) | 0x00ff0000u);
}

int unregister_and_close(int fd, void *object, sock_callback_t callback) {
  if (fd < 0) return 0;
  unregister_sock(fd, object, callback);
  return close(fd);
}
