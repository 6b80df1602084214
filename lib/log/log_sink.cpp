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
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib/app/app.h"
#include "lib/log/log.h"

namespace {

constexpr size_t kLineMax = 320;         // a log line is at most 298 bytes
constexpr size_t kNoticeMax = 128;       // the dropped-lines and unreachable notices
constexpr size_t kStampLen = 24;         // "YYYY-MM-DDTHH:MM:SS.mmmZ"
constexpr size_t kSeverityWidth = 8;     // "warning " and the shorter names padded
constexpr size_t kJournalLen = 3;       // "<3>": the journal's priority of a stream line
constexpr size_t kPrefixMax = kJournalLen + kStampLen + 1 + kSeverityWidth;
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
volatile sig_atomic_t g_journal_on = 0;  // "<N>" in front of each line (sd-daemon(3))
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

// The queue of the system log (below).
constexpr size_t kQueueMax = 64 * 1024;
constexpr size_t kEntryHead = 3;
unsigned char g_queue[kQueueMax];
size_t g_queue_cap = kQueueMax;
size_t g_queue_head = 0;  // index of the first byte
volatile size_t g_queue_len = 0;
int g_watched_fd = -1;    // the socket registered for writability, or -1
bool g_watching = false;  // inside register_sock(): its own lines are not queued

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

// The journal's "<N>" when standard error is the journal, then the time
// stamp and severity, padded ("2024-05-01T10:41:07.123Z notice   "), when
// time stamps are on.  Returns its length.
size_t put_prefix(char *out, int severity) {
  size_t n = 0;
  if (g_journal_on) {
    out[n++] = '<';
    out[n++] = (char)('0' + (severity & 7));
    out[n++] = '>';
  }
  if (!g_time_on) return n;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  size_t stamp = n;
  n += (size_t)log_format_utc(out + n, (long long)now.tv_sec, (int)(now.tv_nsec / 1000000));
  out[n++] = ' ';
  const char *name = severity_name(severity);
  size_t name_len = strlen(name);
  memcpy(out + n, name, name_len);
  n += name_len;
  while (n < stamp + kStampLen + 1 + kSeverityWidth) out[n++] = ' ';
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

void queue_unwatch();

void syslog_close() {
  int fd = g_syslog_fd;
  g_syslog_up = 0;
  g_syslog_fd = -1;
  if (fd >= 0 && fd == g_watched_fd) queue_unwatch();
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

// ---- the queue of records the system log could not take at once ---------
//
// A log daemon whose socket queue is full (busybox syslogd reads ten
// datagrams at a time) would otherwise lose the start-up's lines.  They
// wait here, in order, and go out as the socket drains: the loop watches
// it for writability (log_syslog_drain).  Only what does not fit is dropped
// and counted.  Each entry is its severity, its length (two bytes, low
// first) and the line as written; the record is framed when it is sent,
// for the socket in hand.  Touched only by calls that are not nested in
// another log call (a signal handler's line is sent at once or dropped).

void queue_copy_out(size_t at, unsigned char *out, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = g_queue[(g_queue_head + at + i) % g_queue_cap];
}

// Appends an entry; false when it does not fit.
bool queue_put(int severity, const char *line, size_t len) {
  if (len > kLineMax) len = kLineMax;
  if (g_queue_len + kEntryHead + len > g_queue_cap) return false;
  unsigned char head[kEntryHead] = {(unsigned char)severity, (unsigned char)(len & 0xff),
                                    (unsigned char)(len >> 8)};
  size_t at = (g_queue_head + g_queue_len) % g_queue_cap;
  for (size_t i = 0; i < kEntryHead; i++, at = (at + 1) % g_queue_cap) g_queue[at] = head[i];
  for (size_t i = 0; i < len; i++, at = (at + 1) % g_queue_cap) g_queue[at] = (unsigned char)line[i];
  g_queue_len = g_queue_len + kEntryHead + len;
  return true;
}

// The first entry into line (kLineMax bytes); false when the queue is empty.
bool queue_peek(int *severity, char *line, size_t *len) {
  if (g_queue_len < kEntryHead) return false;
  unsigned char head[kEntryHead];
  queue_copy_out(0, head, kEntryHead);
  *severity = head[0];
  *len = (size_t)head[1] | (size_t)head[2] << 8;
  queue_copy_out(kEntryHead, reinterpret_cast<unsigned char *>(line), *len);
  return true;
}

void queue_pop(size_t len) {
  g_queue_head = (g_queue_head + kEntryHead + len) % g_queue_cap;
  g_queue_len = g_queue_len - (kEntryHead + len);
  if (g_queue_len == 0) g_queue_head = 0;
}

// Watches the socket for writability while entries wait, and only then.
void queue_watch() {
  int want = g_queue_len && g_syslog_up ? g_syslog_fd : -1;
  if (want == g_watched_fd || g_watching) return;
  g_watching = true;
  if (g_watched_fd >= 0) unregister_sock(g_watched_fd, nullptr, log_syslog_drain);
  g_watched_fd = -1;
  if (want >= 0 && register_sock(want, POLLOUT, nullptr, log_syslog_drain) == 0) g_watched_fd = want;
  g_watching = false;
}

void queue_unwatch() {
  if (g_watched_fd < 0 || g_watching) return;
  g_watching = true;
  unregister_sock(g_watched_fd, nullptr, log_syslog_drain);
  g_watched_fd = -1;
  g_watching = false;
}

// The lost-lines notice, when lines were lost, then the line, queued
// behind what waits.  False when the line itself does not fit.
bool queue_line(int severity, const char *line, size_t len) {
  unsigned lost = g_unreported.exchange(0);
  if (lost) {
    char notice[kNoticeMax];
    size_t n = format_dropped(notice, sizeof notice, lost);
    if (!queue_put(LOG_SEV_WARNING, notice, n)) g_unreported.fetch_add(lost);
  }
  return queue_put(severity, line, len);
}

void queue_line_notice();

// Sends what waits, in order, as far as the socket takes it.  When the
// system log has gone, what waits goes to the descriptor, as new lines do.
void queue_flush() {
  char line[kLineMax];
  int severity;
  size_t len;
  bool gone = !g_syslog_on;
  while (queue_peek(&severity, line, &len)) {
    int err = 0;
    Put p = gone ? Put::kGone : syslog_put(severity, line, len, false, &err);
    if (p == Put::kNotReady) break;
    if (p == Put::kGone) {
      if (!gone && g_syslog_on) tell_unreachable("log_sink_write", err);
      gone = true;
      descriptor_line(severity, line, len);
    }
    queue_pop(len);
  }
  // The count of what the queue could not hold comes right after what it
  // held, not only in front of the next line, whenever that comes.
  if (!g_queue_len && !gone && g_unreported.load()) queue_line_notice();
  queue_watch();
}

// The count of the lines lost, on its own: sent, or queued when the
// socket is full.
void queue_line_notice() {
  unsigned lost = g_unreported.exchange(0);
  char notice[kNoticeMax];
  size_t n = format_dropped(notice, sizeof notice, lost);
  int err = 0;
  Put p = syslog_put(LOG_SEV_WARNING, notice, n, false, &err);
  if (p == Put::kTaken) return;
  if (p == Put::kNotReady && queue_put(LOG_SEV_WARNING, notice, n)) return;
  g_unreported.fetch_add(lost);
}

void syslog_line(int severity, const char *line, size_t len, bool nested) {
  if (nested) {
    // A signal handler's line: behind queued lines it would be out of
    // order, and the queue is the interrupted code's.
    int err = 0;
    Put p = g_queue_len ? Put::kNotReady : syslog_put(severity, line, len, true, &err);
    if (p == Put::kGone) descriptor_line(severity, line, len);
    else if (p == Put::kNotReady) count_dropped(1);
    return;
  }
  if (g_watching) {
    count_dropped(1);  // a line of the registry, while it is being changed
    return;
  }
  if (g_queue_len) {
    if (!queue_line(severity, line, len)) count_dropped(1);
    queue_flush();
    return;
  }
  int err = 0;
  Put p = Put::kTaken;
  unsigned lost = g_unreported.exchange(0);
  if (lost) {
    char notice[kNoticeMax];
    size_t n = format_dropped(notice, sizeof notice, lost);
    p = syslog_put(LOG_SEV_WARNING, notice, n, false, &err);
    if (p != Put::kTaken) g_unreported.fetch_add(lost);
  }
  if (p == Put::kTaken) p = syslog_put(severity, line, len, false, &err);
  if (p == Put::kTaken) return;
  if (p == Put::kNotReady) {
    // The socket's queue is full: the line waits in ours.
    if (!queue_line(severity, line, len)) count_dropped(1);
    queue_watch();
    return;
  }
  // No system log at all (not started yet, or gone): the descriptor keeps
  // the line, so that nothing is lost while the log daemon is down.
  tell_unreachable("log_sink_write", err);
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
  g_journal_on = 0;  // a log file is no journal stream
  g_fd_kind = kKindUnknown;
  g_fd_closed = 0;
}

unsigned log_lines_dropped(void) { return g_dropped.load(); }

int log_fd_closed(void) { return g_fd_closed ? 1 : 0; }

void set_log_time(int on) { g_time_on = on ? 1 : 0; }

int set_log_syslog(const char *ident, const char *path) {
  int saved = errno;
  g_syslog_on = 0;
  queue_flush();  // what waits goes to the descriptor: nothing is lost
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
  queue_flush();  // what waited for the old socket goes to the new one
  errno = saved;
  return g_syslog_up ? 0 : -1;
}

int log_syslog_on(void) { return g_syslog_on ? 1 : 0; }

void log_syslog_drain(void *object, int bits, int fd) {
  (void)object;
  (void)bits;
  (void)fd;
  int saved = errno;
  Depth depth;
  queue_flush();
  errno = saved;
}

size_t log_syslog_queued(void) { return g_queue_len; }

void log_sink_flush_queue(void) {
  int saved = errno;
  Depth depth;
  queue_flush();
  // What the system log still cannot take goes to the descriptor rather
  // than nowhere: the process is ending.
  char line[kLineMax];
  int severity;
  size_t len;
  while (queue_peek(&severity, line, &len)) {
    descriptor_line(severity, line, len);
    queue_pop(len);
  }
  queue_unwatch();
  errno = saved;
}

void log_handler_enter(void) { g_depth = g_depth + 1; }

void log_handler_exit(void) { g_depth = g_depth - 1; }

void set_log_syslog_queue_size(size_t bytes) {
  if (g_queue_len) return;
  g_queue_cap = bytes == 0 || bytes > kQueueMax ? kQueueMax : bytes;
  g_queue_head = 0;
}

int log_journal_detect(void) {
  // "device:inode" of the stream the service manager connected; standard
  // error is the journal only while it is still that stream.
  const char *e = getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  struct stat st;
  bool on = e && sscanf(e, "%llu:%llu", &dev, &ino) == 2 && log_fd() == 2 && fstat(2, &st) == 0 &&
            (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
  g_journal_on = on ? 1 : 0;
  return on ? 1 : 0;
}

void set_log_journal(int on) { g_journal_on = on ? 1 : 0; }

int log_syslog_connected(void) { return g_syslog_on && g_syslog_up ? 1 : 0; }
