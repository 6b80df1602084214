// Bug report over SMTP: log history and environment to the report mailbox.
#include "lib/log/bugreport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "lib/log/log.h"
#include "lib/net/net.h"

extern char **environ;

// Receives each reply line and then the message.
static char work[BUGREPORT_BUF_SIZE];

enum { REPLY_MAX = BUGREPORT_BUF_SIZE - 1, SETTING_MAX = 255 };

int tcp_gets(int fd, char *buf, int size, int trace) {
  fprintf(stderr, "tcp_gets(): %d\n", trace);
  for (int n = 0; n < size; n++) {
    if (read(fd, buf + n, 1) != 1) return -1;
    if (buf[n] == '\n') {
      buf[n] = '\0';
      fprintf(stderr, "tcp_gets(): %s\n", buf);
      return n;
    }
  }
  return size;
}

// --- settings --------------------------------------------------------------------

// Text that can go into an SMTP command line unchanged.
static bool usable_setting(const char *v) {
  if (!v || !*v || strlen(v) > SETTING_MAX) return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(v); *p; p++)
    if (*p <= ' ' || *p == 0x7f || *p == '<' || *p == '>') return false;
  return true;
}

static const char *setting(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return usable_setting(v) ? v : fallback;
}

struct report_settings {
  const char *domain;
  const char *addr;
  char mailbox[SETTING_MAX + 1];
};

static void read_settings(report_settings *s) {
  s->domain = setting("VOK_REPORT_DOMAIN", "localhost");
  s->addr = setting("VOK_REPORT_ADDR", "127.0.0.1");
  const char *mb = getenv("VOK_REPORT_MAILBOX");
  if (usable_setting(mb))
    snprintf(s->mailbox, sizeof s->mailbox, "%s", mb);
  else
    snprintf(s->mailbox, sizeof s->mailbox, "bugreport@%s", s->domain);
}

// --- message ---------------------------------------------------------------------

// Builds the message in wire form: CR LF line ends, a dot doubled at the
// start of a line.  When a byte does not fit, the message is rolled back to
// the end of its last complete line and marked as cut.
struct message {
  char *buf;
  size_t len;
  size_t room;      // bytes usable before the cut mark and the end lines
  size_t boundary;  // length at the end of the last complete line
  bool line_start;
  bool cut;
};

static bool put_raw(message *m, char c) {
  if (m->len >= m->room) {
    m->cut = true;
    m->len = m->boundary;
    m->line_start = true;
    return false;
  }
  m->buf[m->len++] = c;
  return true;
}

static bool put_char(message *m, char c) {
  if (m->cut) return false;
  if (m->line_start && c == '.' && !put_raw(m, '.')) return false;
  m->line_start = false;
  if (c == '\n') {
    bool after_cr = m->len > 0 && m->buf[m->len - 1] == '\r';
    if (!after_cr && !put_raw(m, '\r')) return false;
    if (!put_raw(m, '\n')) return false;
    m->boundary = m->len;
    m->line_start = true;
    return true;
  }
  return put_raw(m, c);
}

static bool put_text(message *m, const char *text, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!put_char(m, text[i])) return false;
  return true;
}

static bool put_str(message *m, const char *text) { return put_text(m, text, strlen(text)); }

// Names of variables whose values never leave the process in the clear.
static bool secret_name(std::string_view name) {
  if (name == "VOK_KEY") return true;
  static constexpr std::string_view kWords[] = {"KEY", "PASS", "SECRET", "TOKEN"};
  for (std::string_view w : kWords) {
    for (size_t i = 0; i + w.size() <= name.size(); i++)
      if (strncasecmp(name.data() + i, w.data(), w.size()) == 0) return true;
  }
  return false;
}

static bool put_env_entry(message *m, const char *entry) {
  const char *eq = strchr(entry, '=');
  if (eq && secret_name(std::string_view(entry, (size_t)(eq - entry)))) {
    return put_text(m, entry, (size_t)(eq - entry)) && put_str(m, "=***\n");
  }
  return put_str(m, entry) && put_char(m, '\n');
}

// The last (at most) 4096 bytes of the log history, oldest first.
static bool put_log_history(message *m) {
  unsigned total = (unsigned)log_ring_total;
  if (total <= LOG_RING_SIZE)
    return put_text(m, reinterpret_cast<const char *>(log_ring), total);
  unsigned at = total % LOG_RING_SIZE;
  return put_text(m, reinterpret_cast<const char *>(log_ring) + at, LOG_RING_SIZE - at) &&
         put_text(m, reinterpret_cast<const char *>(log_ring), at);
}

static const char kCutLine[] = BUGREPORT_CUT_MARK "\r\n";
static const char kEnd[] = "\r\n\r\n.\r\n";

// Returns the message length in the work buffer.
static size_t build_message(void) {
  message m{work, 0, sizeof work - (sizeof kCutLine - 1) - (sizeof kEnd - 1), 0, true, false};
  if (put_log_history(&m) && put_str(&m, "\n\n")) {
    for (char **e = environ; e && *e; e++)
      if (!put_env_entry(&m, *e)) break;
  }
  if (m.cut) {
    memcpy(m.buf + m.len, kCutLine, sizeof kCutLine - 1);
    m.len += sizeof kCutLine - 1;
  }
  memcpy(m.buf + m.len, kEnd, sizeof kEnd - 1);
  return m.len + sizeof kEnd - 1;
}

// --- dialogue ------------------------------------------------------------------

// A short write is completed; the socket never raises SIGPIPE.
static bool send_all(int fd, const char *data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) return false;
    data += w;
    n -= (size_t)w;
  }
  return true;
}

enum class reply { ok, read_failed, rejected };

// One reply into the work buffer.  Lines with a hyphen after the code are
// continuation lines; the last line of the reply decides and stays in the
// buffer.  A line that has not ended within the buffer is no SMTP reply
// (those lines are a few hundred bytes at most): it is refused at once
// with what was read, whatever its code, rather than waiting for an end
// that a broken or hostile server may never send.
static reply read_reply(int fd, int trace, const char *code) {
  for (;;) {
    int n = tcp_gets(fd, work, REPLY_MAX, trace);
    if (n < 0) return reply::read_failed;
    work[n] = '\0';
    if (n == REPLY_MAX) return reply::rejected;
    bool more = n >= 4 && work[3] == '-';
    if (!more) break;
  }
  return strncmp(work, code, 3) == 0 ? reply::ok : reply::rejected;
}

struct step {
  int write_code;  // 0: nothing is sent
  int trace;
  int read_code;
  const char *expect;
  int reject_code;
};

static constexpr step kGreeting{0, 80, 81, "220", 87};
static constexpr step kHello{93, 97, 98, "250", 104};
static constexpr step kSender{110, 114, 115, "250", 121};
static constexpr step kRecipient{127, 131, 132, "250", 138};
static constexpr step kData{144, 148, 149, "354", 155};
static constexpr step kMessage{189, 193, 194, "250", 200};

// Sends the command (if any) and checks the reply; reports a failure.
static bool run_step(int fd, const step &st, const char *cmd, size_t len) {
  if (st.write_code && !send_all(fd, cmd, len)) {
    fprintf(stderr, "bugreport: E%.03d: connection error\n", st.write_code);
    return false;
  }
  switch (read_reply(fd, st.trace, st.expect)) {
    case reply::ok:
      return true;
    case reply::read_failed:
      fprintf(stderr, "bugreport: E%.03d: connection error\n", st.read_code);
      return false;
    case reply::rejected:
      fprintf(stderr, "bugreport: E%.03d: server error: %s\n", st.reject_code, work);
      return false;
  }
  return false;
}

static bool run_command(int fd, const step &st, const char *fmt, const char *arg) {
  char cmd[SETTING_MAX + 32];
  int len = snprintf(cmd, sizeof cmd, fmt, arg);
  return run_step(fd, st, cmd, (size_t)len);
}

static bool dialogue(int fd, const report_settings &s) {
  if (!run_step(fd, kGreeting, nullptr, 0)) return false;
  if (!run_command(fd, kHello, "HELO %s\r\n", s.domain)) return false;
  if (!run_command(fd, kSender, "MAIL FROM:<%s>\r\n", s.mailbox)) return false;
  if (!run_command(fd, kRecipient, "RCPT TO:<%s>\r\n", s.mailbox)) return false;
  if (!run_command(fd, kData, "%sDATA\r\n", "")) return false;
  size_t len = build_message();
  fwrite(work, 1, len, stderr);
  fflush(stderr);
  if (!run_step(fd, kMessage, work, len)) return false;
  if (send_all(fd, "QUIT\r\n", 6)) {
    int n = tcp_gets(fd, work, REPLY_MAX, 205);
    (void)n;
  }
  return true;
}

int bugreport(void) {
  report_settings s;
  read_settings(&s);

  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  if (gethostaddr(s.domain, reinterpret_cast<struct sockaddr *>(&sin)) != 0) {
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    if (inet_aton(s.addr, &sin.sin_addr) == 0) inet_aton("127.0.0.1", &sin.sin_addr);
  }
  sin.sin_port = htons(BUGREPORT_PORT);

  int fd = tcp_connect(0, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
  if (fd < 0) {
    fprintf(stderr, "bugreport: E%.03d cannot connect to server!\n", 76);
    return -1;
  }
  bool ok = dialogue(fd, s);
  close(fd);
  return ok ? 0 : -1;
}

int __bugreport_dialogue(int fd) {
  report_settings s;
  read_settings(&s);
  return dialogue(fd, s) ? 0 : -1;
}
