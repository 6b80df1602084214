// The opt-in forms of the log: UTC time stamps with a severity, and the
// system log.  Both are off by default, so a default line is written by
// log.cpp exactly as it always was.
#include "lib/log/log_sink.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "lib/log/log.h"

namespace {

constexpr size_t kLineMax = 320;        // a log line is at most 298 bytes
constexpr size_t kStampLen = 24;        // "YYYY-MM-DDTHH:MM:SS.mmmZ"
constexpr size_t kSeverityWidth = 8;    // "warning " and the shorter names padded
constexpr int kFacilityDaemon = 3 << 3; // LOG_DAEMON of the system log
constexpr size_t kIdentMax = 32;
constexpr long long kSecondsPerDay = 86400;
const char kDefaultSyslogPath[] = "/dev/log";

// Read by signal handlers too, hence volatile; written by the setters at
// start-up only.
volatile int g_time_on = 0;
volatile int g_syslog_fd = -1;
char g_ident[kIdentMax];
int g_pid = 0;
struct sockaddr_un g_syslog_addr;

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

bool syslog_connect() {
  return connect(g_syslog_fd, (const struct sockaddr *)&g_syslog_addr, sizeof g_syslog_addr) == 0;
}

// One datagram to the system log; false when it did not take the line.
bool syslog_send(int severity, const char *line, size_t len) {
  // The system log frames its own records: no leading blanks, no line end.
  while (len > 0 && *line == ' ') {
    line++;
    len--;
  }
  while (len > 0 && line[len - 1] == '\n') len--;
  char buf[kLineMax + kIdentMax + 32];
  int head = snprintf(buf, sizeof buf, "<%d>%s[%d]: ", kFacilityDaemon | severity, g_ident, g_pid);
  if (head < 0 || (size_t)head >= sizeof buf) return false;
  size_t room = sizeof buf - (size_t)head;
  if (len > room) len = room;
  memcpy(buf + head, line, len);
  size_t total = (size_t)head + len;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (send(g_syslog_fd, buf, total, MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)total) return true;
    // A full queue is not waited for: the loop must not stall on the log.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    // Not connected yet, or the log daemon came back on a new socket.
    if (!syslog_connect()) return false;
  }
  return false;
}

void write_stamped(int severity, const char *line, size_t len) {
  char buf[kStampLen + 1 + kSeverityWidth + kLineMax];
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  size_t n = (size_t)log_format_utc(buf, (long long)now.tv_sec, (int)(now.tv_nsec / 1000000));
  buf[n++] = ' ';
  const char *name = severity_name(severity);
  size_t name_len = strlen(name);
  memcpy(buf + n, name, name_len);
  n += name_len;
  while (n < kStampLen + 1 + kSeverityWidth) buf[n++] = ' ';
  if (len > sizeof buf - n) len = sizeof buf - n;
  memcpy(buf + n, line, len);
  ssize_t r = write(log_fd(), buf, n + len);
  (void)r;  // logging never reports or retries a failed write
}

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

bool log_sink_write(int severity, const char *line, size_t len) {
  if (g_syslog_fd < 0 && !g_time_on) return false;
  int saved = errno;
  if (g_syslog_fd >= 0 && syslog_send(severity, line, len)) {
    errno = saved;
    return true;
  }
  if (g_time_on) {
    write_stamped(severity, line, len);
  } else {
    ssize_t r = write(log_fd(), line, len);
    (void)r;
  }
  errno = saved;
  return true;
}

void set_log_time(int on) { g_time_on = on ? 1 : 0; }

int set_log_syslog(const char *ident, const char *path) {
  int old = g_syslog_fd;
  g_syslog_fd = -1;
  if (old >= 0) close(old);
  if (!ident) return 0;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  memset(&g_syslog_addr, 0, sizeof g_syslog_addr);
  g_syslog_addr.sun_family = AF_UNIX;
  snprintf(g_syslog_addr.sun_path, sizeof g_syslog_addr.sun_path, "%s",
           path ? path : kDefaultSyslogPath);
  snprintf(g_ident, sizeof g_ident, "%s", ident);
  g_pid = (int)getpid();
  int saved = errno;
  g_syslog_fd = fd;
  // A log daemon that is not up yet is tried again at each line.
  syslog_connect();
  errno = saved;
  return 0;
}
