/* Function-entry trace of an instrumented vok_module (-finstrument-functions)
 * for scripts/file_changes.sh: (kind, function, call site) records, kept in
 * memory (the service closes every descriptor it inherits) and written to
 * TRACE_DIR/trace.<pid> when full and at exit. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#ifndef TRACE_DIR
#error "TRACE_DIR: where the traces go"
#endif

enum { CAP = 1 << 16 };
static uintptr_t buf[CAP * 3];
static int n = 0;
static int owner = 0;

__attribute__((no_instrument_function)) static void flush(void) {
  char path[512];
  int fd;
  if (!n) return;
  snprintf(path, sizeof path, "%s/trace.%d", TRACE_DIR, (int)getpid());
  fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!write(fd, buf, sizeof(uintptr_t) * 3 * (size_t)n);
    close(fd);
  }
  n = 0;
}

__attribute__((no_instrument_function)) static void rec(uintptr_t kind, void *fn, void *site) {
  if (owner != getpid()) { /* a forked child starts afresh */
    n = 0;
    owner = getpid();
  }
  buf[3 * n] = kind;
  buf[3 * n + 1] = (uintptr_t)fn;
  buf[3 * n + 2] = (uintptr_t)site;
  if (++n == CAP) flush();
}

__attribute__((no_instrument_function, destructor)) static void done(void) {
  if (owner == getpid()) flush();
}
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void *fn, void *site) {
  rec(1, fn, site);
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void *fn, void *site) {
  rec(2, fn, site);
}
