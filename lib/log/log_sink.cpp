// Where log lines go, without ever holding up the caller: the log
// descriptor (plain, or with UTC time stamps) or the system log.  Every
// write is one system call that does not wait; a line that cannot be taken
// at once is dropped and counted, and the count is told in front of the
// next line that can be written.  A default line is written exactly as it
// always was.
#include "lib/log/log_sink.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib/log/log.h"

namespace {

constexpr size_t kLineMax = 320;         // a log line is at most 298 bytes
constexpr size_t kNoticeMax = 128;       // the dropped-lines and unreachable notices
constexpr size_t kStampLen = 24;         // "YYYY-MM-DDTHH:MM:SS.mmmZ"
constexpr size_t kSeverityWidth = 8;     // "warning " and the shorter names padded
constexpr size_t kPrefixMax = kStampLen + 1 + kSeverityWidth;
constexpr int kFacilityDaemon = 3 << 3;  // LOG_DAEMON of the system log
constexpr size_t kIdentMax = 32;
constexpr long long kSecondsPerDay = 86400;
const char kDefaultSyslogPath[] = "/dev/log";

// Outcome of one attempt to hand over a line.
enum class Put {
  kTaken,     // written (or sent)
  kNotReady,  // would have had to wait, or failed for the moment: dropped
  kGone,      // the destination is not there (a broken pipe; no system log)
};

// What the log descriptor is, learnt from the first write and corrected
// whenever it turns out otherwise (a test or a caller may dup2() another
// file onto it).  A socket is written with send(MSG_DONTWAIT), which
// never waits and never raises SIGPIPE; anything else after a zero-timeout
// poll().
enum { kKindUnknown = 0, kKindSocket, kKindOther };

// Read by signal handlers too, hence volatile or atomic.  The setters run
// at start-up (and on SIGHUP) on the main thread.
volatile sig_atomic_t g_time_on = 0;
volatile sig_atomic_t g_fd_kind = kKindUnknown;
volatile sig_atomic_t g_fd_closed = 0;  // a write failed with EPIPE: never again
volatile sig_atomic_t g_depth = 0;      // > 1: a handler logs inside a line

volatile sig_atomic_t g_syslog_on = 0;
volatile int g_syslog_fd = -1;
volatile sig_atomic_t g_syslog_stream = 0;  // g_syslog_fd is SOCK_STREAM
volatile sig_atomic_t g_syslog_up = 0;      // g_syslog_fd is connected
volatile sig_atomic_t g_syslog_told = 0;    // "cannot be reached" written since the last success
char g_ident[kIdentMax];
int g_pid = 0;
struct sockaddr_un g_syslog_addr;

std::atomic<unsigned> g_dropped{0};     // since the start
std::atomic<unsigned> g_unreported{0};  // not yet told in front of a line

const char *severity_name(int severity) {
  switch (severity) {
    case LOG_SEV_ERR: return "err";
    case LOG_SEV_WARNING: return "warning";
    case LOG_SEV_NOTICE: return "notice";
    case LOG_SEV_DEBUG: return "debug";
    default: return "info";
  }
}

// Days since 1970-01-01 to the proleptic Gregorian date (the well-known
// era-based conversion: 400-year eras of 146097 days, years from March).
void civil_from_days(long long z, long long *year, unsigned *month, unsigned *day) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = (unsigned)(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = (long long)yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

void count_dropped(unsigned n) {
  g_dropped.fetch_add(n);
  g_unreported.fetch_add(n);
}

// ---- the log descriptor ------------------------------------------------

Put classify_descriptor_error(int err) {
  if (err == EPIPE) {
    // The reader has gone for good (a pipe whose reader exited, a log
    // daemon that dropped its end).  Writing on would only raise SIGPIPE
    // again, whose handler logs, which writes, ...
    g_fd_closed = 1;
    return Put::kGone;
  }
  return Put::kNotReady;
}

Put descriptor_put(const char *buf, size_t len) {
  if (g_fd_closed) return Put::kGone;
  int fd = log_fd();
  if (g_fd_kind != kKindOther) {
    ssize_t n = send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      g_fd_kind = kKindSocket;
      return Put::kTaken;
    }
    if (errno != ENOTSOCK) return classify_descriptor_error(errno);
    g_fd_kind = kKindOther;
  }
  // A pipe, a terminal or a file: poll() tells whether a write would wait
  // (a pipe that reports POLLOUT has room for a whole page, more than a
  // line, so the write that follows does not).
  struct pollfd p = {fd, POLLOUT, 0};
  if (poll(&p, 1, 0) <= 0 || (p.revents & POLLNVAL)) return Put::kNotReady;
  ssize_t n = write(fd, buf, len);
  if (n >= 0) return Put::kTaken;  // a partial write is not completed
  return classify_descriptor_error(errno);
}

// Time stamp and severity, padded ("2024-05-01T10:41:07.123Z notice   "),
// when time stamps are on; otherwise nothing.  Returns its length.
size_t put_prefix(char *out, int severity) {
  if (!g_time_on) return 0;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  size_t n = (size_t)log_format_utc(out, (long long)now.tv_sec, (int)(now.tv_nsec / 1000000));
  out[n++] = ' ';
  const char *name = severity_name(severity);
  size_t name_len = strlen(name);
  memcpy(out + n, name, name_len);
  n += name_len;
  while (n < kPrefixMax) out[n++] = ' ';
  return n;
}

// The line that tells how many lines were lost, in the default format.
size_t format_dropped(char *out, size_t size, unsigned n) {
  int len = snprintf(out, size, "  %s(): %s: %d: %u log line%s dropped: the log could not take %s at once\n",
                     "log_sink_write", LOG_FILE, __LINE__, n, n == 1 ? "" : "s", n == 1 ? "it" : "them");
  if (len < 0) return 0;
  return (size_t)len < size ? (size_t)len : size - 1;
}

// One line on the descriptor, with the count of the lines lost before it
// in front when there are any (one write: both or neither).
void descriptor_line(int severity, const char *line, size_t len) {
  char buf[2 * kPrefixMax + kNoticeMax + kLineMax];
  size_t n = 0;
  unsigned lost = g_unreported.exchange(0);
  if (lost) {
    n += put_prefix(buf + n, LOG_SEV_WARNING);
    n += format_dropped(buf + n, kNoticeMax, lost);
  }
  n += put_prefix(buf + n, severity);
  if (len > kLineMax) len = kLineMax;
  memcpy(buf + n, line, len);
  n += len;
  if (descriptor_put(buf, n) == Put::kTaken) return;
  g_unreported.fetch_add(lost);
  count_dropped(1);
}

// ---- the system log ----------------------------------------------------

void syslog_close() {
  int fd = g_syslog_fd;
  g_syslog_up = 0;
  g_syslog_fd = -1;
  if (fd >= 0) close(fd);
}

// Connects to the system log's socket: a datagram socket first (the usual
// kind), a stream socket when the daemon listens on one (EPROTOTYPE).  A
// stream socket is connected only once, so each attempt makes a new one.
// Not from a nested call: it replaces the socket.
bool syslog_connect(int *err) {
  const struct sockaddr *addr = (const struct sockaddr *)&g_syslog_addr;
  if (g_syslog_fd >= 0 && g_syslog_stream) syslog_close();
  if (g_syslog_fd < 0) {
    g_syslog_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    g_syslog_stream = 0;
    if (g_syslog_fd < 0) {
      *err = errno;
      return false;
    }
  }
  if (connect(g_syslog_fd, addr, sizeof g_syslog_addr) == 0) {
    g_syslog_up = 1;
    g_syslog_told = 0;
    return true;
  }
  *err = errno;
  if (errno != EPROTOTYPE) return false;
  // Non-blocking: a daemon whose backlog is full refuses at once (EAGAIN)
  // instead of holding the caller.
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *err = errno;
    return false;
  }
  if (connect(s, addr, sizeof g_syslog_addr) != 0) {
    *err = errno;
    close(s);
    return false;
  }
  syslog_close();
  g_syslog_fd = s;
  g_syslog_stream = 1;
  g_syslog_up = 1;
  g_syslog_told = 0;
  return true;
}

// "<PRI>ident[pid]: text": facility daemon, the line's severity, the text
// without its leading blanks and line end (the system log frames its own
// records).  On a stream socket each record ends with a NUL byte, as the
// C library's syslog() frames them there.
size_t format_record(char *buf, size_t size, int severity, const char *line, size_t len) {
  while (len > 0 && *line == ' ') {
    line++;
    len--;
  }
  while (len > 0 && line[len - 1] == '\n') len--;
  int head = snprintf(buf, size, "<%d>%s[%d]: ", kFacilityDaemon | severity, g_ident, g_pid);
  if (head < 0 || (size_t)head >= size) return 0;
  size_t room = size - (size_t)head - 1;  // the stream's NUL
  if (len > room) len = room;
  memcpy(buf + head, line, len);
  size_t total = (size_t)head + len;
  if (g_syslog_stream) buf[total++] = '\0';
  return total;
}

Put syslog_put(int severity, const char *line, size_t len, bool nested, int *err) {
  char buf[kNoticeMax + kLineMax + kIdentMax + 32];
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!g_syslog_up && (nested || !syslog_connect(err))) return Put::kGone;
    // The framing depends on the socket's kind: built for the socket in hand.
    size_t total = format_record(buf, sizeof buf, severity, line, len);
    if (total == 0) return Put::kNotReady;
    ssize_t n = send(g_syslog_fd, buf, total, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == (ssize_t)total) return Put::kTaken;
    if (n >= 0) {
      // Only part of a stream record went out: the stream cannot be framed
      // any more.  A new connection for the next line.
      if (!nested) syslog_close();
      return Put::kNotReady;
    }
    // A full queue is not waited for: the loop must not stall on the log.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR)
      return Put::kNotReady;
    // Not connected any more (the daemon was restarted on a new socket, or
    // is away): once more on a fresh connection.
    *err = errno;
    g_syslog_up = 0;
    if (nested) return Put::kGone;
  }
  return Put::kGone;
}

// The line that says the system log cannot be reached, once until it is
// reached again; on the descriptor, where the lines go meanwhile.
void tell_unreachable(const char *func, int err) {
  if (g_syslog_told) return;
  g_syslog_told = 1;
  char buf[kPrefixMax + 256];
  size_t n = put_prefix(buf, LOG_SEV_WARNING);
  // %m rather than strerror(): no shared buffer, as in the line writers.
  errno = err ? err : ECONNREFUSED;
  int len = snprintf(buf + n, sizeof buf - n,
                     "  %s(): %s: %d: the system log %s cannot be reached: %m; log lines go to "
                     "standard error until it can\n",
                     func, LOG_FILE, __LINE__, g_syslog_addr.sun_path);
  if (len <= 0) return;
  size_t total = n + ((size_t)len < sizeof buf - n ? (size_t)len : sizeof buf - n - 1);
  if (descriptor_put(buf, total) != Put::kTaken) count_dropped(1);
}

void syslog_line(int severity, const char *line, size_t len, bool nested) {
  int err = 0;
  Put p = Put::kTaken;
  unsigned lost = g_unreported.exchange(0);
  if (lost) {
    char notice[kNoticeMax];
    size_t n = format_dropped(notice, sizeof notice, lost);
    p = syslog_put(LOG_SEV_WARNING, notice, n, nested, &err);
    if (p != Put::kTaken) g_unreported.fetch_add(lost);
  }
  if (p == Put::kTaken) p = syslog_put(severity, line, len, nested, &err);
  if (p == Put::kTaken) return;
  if (p == Put::kNotReady) {
    count_dropped(1);
    return;
  }
  // No system log at all (not started yet, or gone): the descriptor keeps
  // the line, so that nothing is lost while the log daemon is down.
  if (!nested) tell_unreachable("log_sink_write", err);
  descriptor_line(severity, line, len);
}

// Counts the nesting of the sink: a signal handler that logs while a line
// is being written must not reconnect the socket under it.
struct Depth {
  Depth() { g_depth = g_depth + 1; }
  ~Depth() { g_depth = g_depth - 1; }
  bool nested() const { return g_depth > 1; }
};

}  // namespace

int log_format_utc(char *out, long long seconds, int millis) {
  long long days = seconds / kSecondsPerDay;
  long long rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    days--;
  }
  long long year;
  unsigned month, day;
  civil_from_days(days, &year, &month, &day);
  unsigned secs = (unsigned)rest;
  int n = snprintf(out, kStampLen + 1, "%04lld-%02u-%02uT%02u:%02u:%02u.%03dZ", year, month, day,
                   secs / 3600, secs / 60 % 60, secs % 60, millis);
  return n < 0 ? 0 : (n > (int)kStampLen ? (int)kStampLen : n);
}

void log_sink_write(int severity, const char *line, size_t len) {
  int saved = errno;
  Depth depth;
  if (g_syslog_on)
    syslog_line(severity, line, len, depth.nested());
  else
    descriptor_line(severity, line, len);
  errno = saved;
}

void log_sink_write_raw(const char *text, size_t len) {
  int saved = errno;
  Depth depth;
  if (descriptor_put(text, len) != Put::kTaken) count_dropped(1);
  errno = saved;
}

void log_sink_descriptor_changed(void) {
  g_fd_kind = kKindUnknown;
  g_fd_closed = 0;
}

unsigned log_lines_dropped(void) { return g_dropped.load(); }

int log_fd_closed(void) { return g_fd_closed ? 1 : 0; }

void set_log_time(int on) { g_time_on = on ? 1 : 0; }

int set_log_syslog(const char *ident, const char *path) {
  int saved = errno;
  g_syslog_on = 0;
  syslog_close();
  if (!ident) return 0;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;  // errno from socket()
  memset(&g_syslog_addr, 0, sizeof g_syslog_addr);
  g_syslog_addr.sun_family = AF_UNIX;
  snprintf(g_syslog_addr.sun_path, sizeof g_syslog_addr.sun_path, "%s",
           path ? path : kDefaultSyslogPath);
  snprintf(g_ident, sizeof g_ident, "%s", ident);
  g_pid = (int)getpid();
  g_syslog_fd = fd;
  g_syslog_stream = 0;
  g_syslog_told = 0;
  g_syslog_on = 1;
  // A log daemon that is not up yet is tried again at each line; until
  // then the lines go to the descriptor, and one line says why.
  int err = 0;
  if (!syslog_connect(&err)) tell_unreachable("set_log_syslog", err);
  errno = saved;
  return 0;
}

int log_syslog_reopen(void) {
  if (!g_syslog_on) return -1;
  int saved = errno;
  syslog_close();
  g_syslog_told = 0;
  int err = 0;
  if (!syslog_connect(&err)) tell_unreachable("log_syslog_reopen", err);
  errno = saved;
  return g_syslog_up ? 0 : -1;
}

int log_syslog_on(void) { return g_syslog_on ? 1 : 0; }

int log_syslog_connected(void) { return g_syslog_on && g_syslog_up ? 1 : 0; }
