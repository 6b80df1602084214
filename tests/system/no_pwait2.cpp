// Preloaded beside the time-warping library: that library shortens the
// waits of epoll_wait and ppoll by its speed-up, but knows nothing of
// epoll_pwait2, so a binary on the sped-up clock would wait its timers in
// real time and fire them only at the next unrelated wake-up.  Refusing
// the call makes the loop fall back to the waits the preload does warp.
#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <time.h>

extern "C" int epoll_pwait2(int, struct epoll_event *, int, const struct timespec *,
                            const sigset_t *) {
  errno = ENOSYS;
  return -1;
}
