// Log lines, the logged call stack and the log history ring.
#include "lib/log/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/app/app.h"
#include "lib/log/log_sink.h"

namespace {

// Sizes of the stack buffers.  A text that does not fit is cut at the end of
// its buffer (newline included); the terminator takes the last byte.
constexpr size_t kMsgBuf = LOG_MESSAGE_MAX + 1;  // dlog message
constexpr size_t kDlogBuf = 299;  // dlog line
constexpr size_t kLineBuf = 255;  // every other line

// Read from signal handlers too, hence volatile; written only by the setters.
volatile int g_debug_level = 0;
volatile int g_log_fd = 2;

// Entries that did not fit into the logged call stack: their callbacks still
// run, and their exits are matched against this count before the array.
int g_call_overflow = 0;

// The length to write of a snprintf result n for a buffer of size cap:
// negative means nothing was formatted, n >= cap means the text was cut to
// cap - 1 bytes.
size_t written_length(int n, size_t cap) {
  if (n <= 0) return 0;
  return (size_t)n < cap ? (size_t)n : cap - 1;
}

// Writes the first n bytes of buf as it stands.
void write_raw(const char *buf, int n, size_t cap) {
  size_t len = written_length(n, cap);
  if (len == 0) return;
  log_sink_write_raw(buf, len);
}

// Writes one log line in the form of the log that is on.
void write_line(int severity, const char *buf, int n, size_t cap) {
  size_t len = written_length(n, cap);
  if (len == 0) return;
  log_sink_write(severity, buf, len);
}

// Copies the message msg into out (room bytes, always terminated) with its
// control characters escaped, so that nothing in it can start a line of
// its own; a line feed that ends the message stays.  Returns the length.
size_t escape_message(char *out, size_t room, const char *msg, bool keep_end = true) {
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (const char *p = msg; *p && n + 1 < room; p++) {
    unsigned char c = (unsigned char)*p;
    if ((c >= 0x20 && c != 0x7f) || (keep_end && c == '\n' && p[1] == '\0')) {
      out[n++] = (char)c;
      continue;
    }
    char esc[5] = {'\\', 0, 0, 0, 0};
    size_t len = 2;
    switch (c) {
      case '\n': esc[1] = 'n'; break;
      case '\r': esc[1] = 'r'; break;
      case '\t': esc[1] = 't'; break;
      default:
        esc[1] = 'x';
        esc[2] = kHex[c >> 4];
        esc[3] = kHex[c & 15];
        len = 4;
    }
    // An escape that does not fit is cut like any text at the buffer's end.
    for (size_t i = 0; i < len && n + 1 < room; i++) out[n++] = esc[i];
  }
  out[n] = '\0';
  return n;
}

// Builds one "<tag>func(): file: line\n" line; the message-less writers
// differ only in their tag.
void write_place_line(int severity, const char *tag, const char *func, const char *file,
                      int line) {
  char buf[kLineBuf];
  int n = snprintf(buf, sizeof buf, "  %s%s(): %s: %d\n", tag, func, file, line);
  write_line(severity, buf, n, sizeof buf);
}

void vdlog(int severity, const char *func, const char *file, int line, const char *fmt,
           va_list ap) {
  int saved = errno;
  char msg[kMsgBuf];
  errno = saved;  // "%m" names the caller's error
  int m = vsnprintf(msg, sizeof msg, fmt, ap);
  if (m < 0) msg[0] = '\0';
  char buf[kDlogBuf];
  int head = snprintf(buf, sizeof buf, "  %s(): %s: %d: ", func, file, line);
  if (head < 0) head = 0;
  if ((size_t)head >= sizeof buf) {
    write_line(severity, buf, head, sizeof buf);
  } else {
    // The line is cut where the unescaped one was: at its buffer's end.
    size_t body = escape_message(buf + head, sizeof buf - (size_t)head, msg);
    size_t n = (size_t)head + body;
    if (n + 1 < sizeof buf) buf[n++] = '\n';
    buf[n] = '\0';
    write_line(severity, buf, (int)n, sizeof buf);
  }
  errno = saved;
}

}  // namespace

size_t log_escape(char *out, size_t room, const char *text) {
  return escape_message(out, room, text, false);
}

const void *log_call_stack[LOG_CALL_STACK_MAX];
int log_call_depth = 0;

unsigned char log_ring[LOG_RING_SIZE];
int log_ring_total = 0;
int log_ring_drained = 0;

void dlog(int level, const char *func, const char *file, int line, const char *fmt, ...) {
  if (level < g_debug_level) return;
  va_list ap;
  va_start(ap, fmt);
  vdlog(LOG_SEV_INFO, func, file, line, fmt, ap);
  va_end(ap);
}

void dlog_sev(int severity, int level, const char *func, const char *file, int line,
              const char *fmt, ...) {
  if (level < g_debug_level) return;
  va_list ap;
  va_start(ap, fmt);
  vdlog(severity, func, file, line, fmt, ap);
  va_end(ap);
}

void logsyserr(int level, const char *func, const char *file, int line) {
  if (level < g_debug_level) return;
  int saved = errno;
  char buf[kLineBuf];
  // %m instead of strerror(): no shared buffer, so a signal handler may log
  // while the main code is in the middle of a line.
  errno = saved;
  int n = snprintf(buf, sizeof buf, "  SYSERROR: %s(): %s: %d: %m\n", func, file, line);
  write_line(LOG_SEV_ERR, buf, n, sizeof buf);
  errno = saved;
}

void dlog_site(const char *func, const char *file, int line, const char *fmt, ...) {
  if (0 < g_debug_level) return;
  va_list ap;
  va_start(ap, fmt);
  vdlog(LOG_SEV_INFO, func, file, line, fmt, ap);
  va_end(ap);
}

void dlog_sev_site(int severity, const char *func, const char *file, int line, const char *fmt,
                   ...) {
  if (0 < g_debug_level) return;
  va_list ap;
  va_start(ap, fmt);
  vdlog(severity, func, file, line, fmt, ap);
  va_end(ap);
}

void logsyserr_site(const char *func, const char *file, int line) { logsyserr(0, func, file, line); }

namespace {
const char *site_file(unsigned site) { return kLogFiles + (site >> 16); }
int site_line(unsigned site) { return (int)(site & 0xffff); }
}  // namespace

void dlog_at(const char *func, unsigned site, const char *fmt, ...) {
  if (0 < g_debug_level) return;
  va_list ap;
  va_start(ap, fmt);
  vdlog(LOG_SEV_INFO, func, site_file(site), site_line(site), fmt, ap);
  va_end(ap);
}

void dlog_sev_at(int severity, const char *func, unsigned site, const char *fmt, ...) {
  if (0 < g_debug_level) return;
  va_list ap;
  va_start(ap, fmt);
  vdlog(severity, func, site_file(site), site_line(site), fmt, ap);
  va_end(ap);
}

void logsyserr_at(const char *func, unsigned site) {
  logsyserr(0, func, site_file(site), site_line(site));
}

void logsyserr_about(int level, const char *func, const char *file, int line, const char *what) {
  if (level < g_debug_level) return;
  int saved = errno;
  char shown[kMsgBuf];
  escape_message(shown, sizeof shown, what ? what : "(null)");
  char buf[kDlogBuf];
  errno = saved;
  int n = snprintf(buf, sizeof buf, "  SYSERROR: %s(): %s: %d: %s: %m\n", func, file, line, shown);
  write_line(LOG_SEV_ERR, buf, n, sizeof buf);
  errno = saved;
}

void logfail(int level, const char *func, const char *file, int line) {
  if (level < g_debug_level) return;
  int saved = errno;
  write_place_line(LOG_SEV_ERR, "FAILED: ", func, file, line);
  errno = saved;
}

void checkpoint(int level, const char *func, const char *file, int line) {
  if (level < g_debug_level) return;
  int saved = errno;
  write_place_line(LOG_SEV_DEBUG, "CHECKPOINT: ", func, file, line);
  errno = saved;
}

void dprint(int level, const char *fmt, ...) {
  if (level < g_debug_level) return;
  int saved = errno;
  char buf[kLineBuf];
  va_list ap;
  va_start(ap, fmt);
  errno = saved;
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  write_raw(buf, n, sizeof buf);
  errno = saved;
}

int set_debug_level(int level) {
  if (level > 0) g_debug_level = level;
  return g_debug_level;
}

int set_log_file(const char *path) {
  int saved = errno;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;  // errno tells the caller why
  // The previous descriptor stays open: a signal handler may be writing a
  // line to it right now.
  g_log_fd = fd;
  log_sink_descriptor_changed();
  errno = saved;
  return 0;
}

int log_fd(void) { return g_log_fd; }

void flush_log_msg(void) {
  int saved = errno;
  log_sink_flush_queue();
  fsync(g_log_fd);
  errno = saved;
}

int log_function_enter(const void *func) {
  if (log_call_depth >= LOG_CALL_STACK_MAX) {
    // Full: the callback still runs (the result stays non-zero) but is not
    // recorded; the innermost 256 callbacks are lost to the dump, the
    // outermost ones are kept.
    g_call_overflow++;
    return LOG_CALL_STACK_MAX;
  }
  log_call_stack[log_call_depth++] = func;
  return log_call_depth;
}

void log_function_exit(const void *func) {
  // Enter and exit come in nested pairs, so while unrecorded entries exist
  // the innermost running callback is one of them.
  if (g_call_overflow > 0) {
    g_call_overflow--;
    return;
  }
  if (log_call_depth > 0 && log_call_stack[log_call_depth - 1] == func) log_call_depth--;
}

// The counters are ints shared with the bug-report mailer; they are advanced
// with unsigned arithmetic so that they wrap instead of overflowing, and
// since 4096 divides 2^32 the ring index stays right across the wrap.
void log_ring_put(const void *data, size_t len) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  unsigned total = (unsigned)log_ring_total;
  // Only the last 4096 bytes can survive in the ring.
  size_t skip = len > LOG_RING_SIZE ? len - LOG_RING_SIZE : 0;
  total += (unsigned)skip;
  for (size_t i = skip; i < len; i++) {
    log_ring[total % LOG_RING_SIZE] = p[i];
    total++;
  }
  log_ring_total = (int)total;
}

void log_ring_drain(void *object, int bits, int fd) {
  (void)object;
  (void)bits;
  (void)fd;
  int saved = errno;
  unsigned total = (unsigned)log_ring_total;
  unsigned drained = (unsigned)log_ring_drained;
  unsigned pending = total - drained;
  if (pending > LOG_RING_SIZE) {
    static const char kOverflow[] = "log buffer overflow!\n";
    ssize_t r = write(2, kOverflow, sizeof kOverflow - 1);
    (void)r;
    drained = total - LOG_RING_SIZE;
    pending = LOG_RING_SIZE;
    log_ring_drained = (int)drained;
  }
  unsigned at = drained % LOG_RING_SIZE;
  unsigned run = LOG_RING_SIZE - at;
  if (run > pending) run = pending;
  ssize_t w = write(g_log_fd, log_ring + at, run);
  if (w < 0) {
    errno = saved;
    return;  // stays registered and tries again when the descriptor is ready
  }
  drained += (unsigned)w;
  log_ring_drained = (int)drained;
  if (drained == total) unregister_sock(g_log_fd, nullptr, log_ring_drain);
  errno = saved;
}
