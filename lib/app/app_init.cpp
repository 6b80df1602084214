// Start-up of a program built on the library and its process hooks.
#include "lib/app/app_init.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "lib/app/options.h"
#include "lib/app/scheduler.h"
#include "lib/log/log.h"

// Debug-server hook: nothing in this system configures one, so the address
// stays null and send_debug_message() sends nothing.
static int debug_sock = -1;
static const struct sockaddr *debug_addr = nullptr;
static socklen_t debug_addr_len = 0;

namespace {

// The steps after the command line, shared by both forms.
void init_after_cmdline(const struct app_option *table, const char *name) {
  if (table) {
    // A file that is not trusted refuses the start (read_config_files()
    // has said why), with the ending of a command-line error.
    if (read_config_files(table, name) < 0) exit(-1);
    read_environment(table);
  }
  scheduler_init(&__app_thread_scheduler);
  signal(SIGPIPE, sigio_handler);
}

}  // namespace

int app_init(int argc, char **argv, const struct app_option *table, const char *name) {
  // Registered before the command line is parsed, so that the exit(-1) of a
  // command-line error is logged and flushed like every other exit.
  atexit(app_atexit);
  if (table && parse_cmdline(argc, argv, table) < 0) exit(-1);
  init_after_cmdline(table, name);
  return 0;
}

int app_init_strict(int argc, char **argv, const struct app_option *table, const char *name,
                    app_cmdline_check_t check) {
  struct cmdline_refusal refusal = {0, nullptr, 0, 0};
  int result = table ? parse_cmdline_strict(argc, argv, table, &refusal) : 0;
  if (result < 0) {
    // The same ending as app_init()'s: the parser's message, then the exit
    // logged by the handler.
    atexit(app_atexit);
    exit(-1);
  }
  if (check) {
    int status = check(result, &refusal);
    if (status >= 0) exit(status);
    if (status == APP_CMDLINE_GO_ON_UNLOGGED) {
      init_after_cmdline(table, name);
      return 0;
    }
  } else if (result > 0) {
    // Without a check of its own the program still must not run on it.
    fprintf(stderr, "invalid argument \"%s\"\n", refusal.arg);
    atexit(app_atexit);
    exit(-1);
  }
  atexit(app_atexit);
  init_after_cmdline(table, name);
  return 0;
}

namespace {

// At most one "SIGPIPE!" line a second: a storm of the signal (any root
// process can send one) must not turn into a storm of lines.  The signals
// of the second after a line are counted and told in the next line.
volatile sig_atomic_t g_pipe_held = 0;
volatile long long g_pipe_line_ms = -1000000;

long long monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a signal handler
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void sigio_handler(int sig) {
  (void)sig;
  int saved = errno;
  signal(SIGPIPE, sigio_handler);
  long long now = monotonic_ms();
  if (now - g_pipe_line_ms < 1000) {
    g_pipe_held = g_pipe_held + 1;
    errno = saved;
    return;
  }
  g_pipe_line_ms = now;
  int held = (int)g_pipe_held;
  g_pipe_held = 0;
  errno = saved;
  log_handler_enter();
  if (held)
    DLOG("SIGPIPE! (and %d more since the last such line, not logged one by one)", held);
  else
    DLOG("SIGPIPE!");
  log_handler_exit();
}

void app_atexit(void) {
  DLOG("exiting ...");
  flush_log_msg();
  for (int fd = 0; fd <= 255; fd++) {
    fsync(fd);
    close(fd);
  }
}

int send_debug_message(const void *data, int len) {
  if (!debug_addr) return 0;
  DLOG("sending info to debug server...");
  return (int)sendto(debug_sock, data, (size_t)len, 0, debug_addr, debug_addr_len);
}
