// The event loop and its descriptor registry.
#include "lib/app/app.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "lib/app/timer.h"
#include "lib/log/log.h"

struct pollfd *pfd = nullptr;
struct pfd_owner *pfd_cb = nullptr;
int pfd_size = 0;
int pfd_count = 0;
int pfd_defrag = 0;
int app_quit_code = 0;

namespace {

constexpr int kGrowSlots = 16;
constexpr int kQuitPasses = 1000;
constexpr short kReadEvents = POLLIN | POLLPRI;
// How much later than asked the kernel may end the loop's waits.  Its
// default of 50 us (for grouping wake-ups) showed as the whole p99 lateness
// of 1 ms timers; the waits are computed to the microsecond, and a tighter
// slack costs no CPU, only the kernel's freedom to merge this thread's
// wake-ups with others'.
constexpr unsigned long kTimerSlackNs = 1000;

// The logged call stack holds plain code addresses.
const void *code_address(sock_callback_t cb) { return reinterpret_cast<const void *>(cb); }

// Both arrays grow together; on failure the registry keeps its contents and
// size (a pfd array that did grow is simply larger than needed).
bool grow_registry() {
  size_t slots = (size_t)pfd_size + kGrowSlots;
  void *p = realloc(pfd, slots * sizeof *pfd);
  if (!p) return false;
  pfd = static_cast<struct pollfd *>(p);
  void *c = realloc(pfd_cb, slots * sizeof *pfd_cb);
  if (!c) return false;
  pfd_cb = static_cast<struct pfd_owner *>(c);
  pfd_size = (int)slots;
  return true;
}

int event_bits(short revents) {
  int bits = 0;
  if (revents & kReadEvents) bits |= APP_EV_READ;
  if (revents & POLLOUT) bits |= APP_EV_WRITE;
  if (revents & ~(kReadEvents | POLLOUT)) bits |= APP_EV_ERROR;
  return bits;
}

void compact_if_due() {
  if (pfd_defrag) pfd_defragment();
}

// The waiting poll of a cycle.  It sleeps for the exact time left until the
// next expiry rather than the rounded-down milliseconds of the timer pass:
// with the next timer less than a millisecond away a time-out of 0 would
// spin the processor until it is due.
int wait_poll(int timeout_ms) {
  struct timespec wait;
  struct timespec *limit = nullptr;
  if (timeout_ms >= 0) {
    if (!timer_next_wait(&wait)) {
      wait.tv_sec = timeout_ms / 1000;
      wait.tv_nsec = (long)(timeout_ms % 1000) * 1000000L;
    }
    limit = &wait;
  }
  return ppoll(pfd, (nfds_t)pfd_count, limit, nullptr);
}

}  // namespace

int find_registered_sock(int fd, void *object, sock_callback_t callback) {
  for (int i = 0; i < pfd_count; i++) {
    if (pfd[i].fd == fd && pfd_cb[i].object == object && pfd_cb[i].callback == callback) return i;
  }
  return -1;
}

int register_sock(int fd, int events, void *object, sock_callback_t callback) {
  int i = find_registered_sock(fd, object, callback);
  if (i >= 0) {
    pfd[i].events = (short)events;
    return i;
  }
  if (pfd_count + 1 > pfd_size && !grow_registry()) return -1;
  i = pfd_count;
  pfd[i].fd = fd;
  pfd[i].events = (short)events;
  pfd[i].revents = 0;
  pfd_cb[i].object = object;
  pfd_cb[i].callback = callback;
  pfd_count++;
  return i;
}

int unregister_sock(int fd, void *object, sock_callback_t callback) {
  int i = find_registered_sock(fd, object, callback);
  if (i < 0) return -1;
  // The slot keeps its place until the loop compacts: a dispatcher may be
  // walking the arrays by index right now.
  pfd[i].fd = -1;
  pfd[i].events = 0;
  pfd_defrag++;
  return i;
}

void pfd_defragment(void) {
  int kept = 0;
  for (int i = 0; i < pfd_count; i++) {
    if (pfd[i].fd == -1) continue;
    if (kept != i) {
      pfd[kept] = pfd[i];
      pfd_cb[kept] = pfd_cb[i];
    }
    kept++;
  }
  pfd_count = kept;
  pfd_defrag = 0;
}

void dispatch_sock_events(int n) {
  // pfd_count and the arrays are read afresh at every step: a callback may
  // register (and so move the arrays) or unregister any slot.
  for (int i = 0; n != 0 && i < pfd_count; i++) {
    short revents = pfd[i].revents;
    int fd = pfd[i].fd;
    if (revents == 0 || fd < 0) continue;
    int bits = event_bits(revents);
    // A hang-up of a descriptor that is still readable is the end of its
    // stream, which the callback reads as such (a peer that closed): no line.
    bool end_of_stream = (revents & POLLIN) && !(revents & ~(POLLIN | POLLOUT | POLLHUP | POLLRDHUP));
    if ((bits & APP_EV_ERROR) && !end_of_stream) DLOG("error: %d", fd);
    struct pfd_owner owner = pfd_cb[i];
    const void *addr = code_address(owner.callback);
    if (log_function_enter(addr)) owner.callback(owner.object, bits, fd);
    log_function_exit(addr);
    pfd[i].revents = 0;
    n--;
  }
}

int _app_schedule(void) {
  compact_if_due();
  int n = poll(pfd, (nfds_t)pfd_count, 0);
  if (n > 0) dispatch_sock_events(n);
  return timer_check_timeout();
}

int app_wait_ready(int timeout_ms) {
  compact_if_due();
  return poll(pfd, (nfds_t)pfd_count, timeout_ms);
}

void unregister_all_socks(void) {
  for (int i = 0; i < pfd_count; i++) {
    if (pfd[i].fd == -1) continue;
    pfd[i].fd = -1;
    pfd[i].events = 0;
    pfd_defrag++;
  }
}

int app_run(void) {
  // Per thread: it applies to the waits of the thread that runs the loop,
  // and is given back when the loop returns.
  int old_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  while (app_quit_code == 0) {
    compact_if_due();
    int n = poll(pfd, (nfds_t)pfd_count, 0);
    if (n > 0)
      dispatch_sock_events(n);
    else if (n < 0)
      LOGSYSERR();

    int t = timer_check_timeout();

    compact_if_due();
    // A quit asked for during this cycle must not sit out the wait for the
    // next timer (or forever, with none armed): serve what is ready and end.
    n = app_quit_code ? poll(pfd, (nfds_t)pfd_count, 0) : wait_poll(t);
    if (n > 0)
      dispatch_sock_events(n);
    else if (n < 0)
      LOGSYSERR();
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
