// The telephony-process link of a channel: Unix datagram sockets, the line
// framing in both directions and the reaction to each received line; with
// them line mode's half of the SIM relay, the "+SIMDATA" request decoder
// and the "AT+SIMDATA=" answer encoder.
#include "app/callback.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <string_view>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/cli.h"
#include "app/line_stats.h"
#include "app/mmon.h"
#include "app/uart.h"
#include "lib/app/app.h"
#include "lib/app/options.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"
#include "lib/net/net.h"
#include "lib/net/unix_bind.h"

namespace {

// A kept line, one character over the limit (the cut comes after it is
// stored) and its NUL; the hexadecimal text of a line is shorter than it.
enum {
  SEND_ATTEMPTS = 6,
  LINE_BUF_SIZE = CALLBACK_LINE_MAX + 2,
  SIM_TEXT_SIZE = LINE_BUF_SIZE,
  RECV_BATCH = RECV_BATCH_MAX,  // datagrams read from the socket at one time
};
// "AT+SIMDATA=" + quote + two digits per byte + quote + NUL.
enum { SIMDATA_LINE_SIZE = 11 + 2 + 2 * CLI_RECV_SIZE + 1 };
// The line of a card's largest answer (256 data bytes, SW1 and SW2) is not cut
// by the link.
static_assert(11 + 2 + 2 * (CALLBACK_SIM_MAX + 2) <= CALLBACK_WRITE_MAX,
              "the longest answer line fits the telephony link");
static_assert(CALLBACK_RECV_SIZE > CALLBACK_LINE_MAX, "a datagram holds the longest line");
static_assert(CALLBACK_RECV_SIZE > CALLBACK_WRITE_MAX, "room for a sent text and its line feed");

bool same_unix_path(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
  if (a->ss_family != AF_UNIX || b->ss_family != AF_UNIX) return false;
  const struct sockaddr_un *ua = (const struct sockaddr_un *)a;
  const struct sockaddr_un *ub = (const struct sockaddr_un *)b;
  return strncmp(ua->sun_path, ub->sun_path, sizeof ua->sun_path) == 0;
}

void write_serial(struct cli *cli, const char *word) {
  if (!cli->uart || cli->uart->fd < 0) return;
  if (write(cli->uart->fd, word, strlen(word)) < 0) {
    // Not checked further: the device gets the next word all the same.
  }
}

void set_module_state(struct cli *cli, int state) {
  report_module_state(cli, state);
  cli->module_state = state;
  start_timer(cli->mstate_timer, -1);
}

void own_path(const struct cli *cli, char path[CALLBACK_PATH_SIZE]) {
  snprintf(path, CALLBACK_PATH_SIZE, "/tmp/.vok_cli%d", cli->line);
}

const char *peer_path(const struct callback *cb) {
  return ((const struct sockaddr_un *)&cb->peer_addr)->sun_path;
}

// The umask that gives the line socket its mode (callback.h): at least
// 022, so that no other user may send; exactly 0055 (mode 0722) when the
// senders are told apart by their uid.
mode_t line_socket_umask(mode_t old) {
  unsigned uid;
  return callback_telephony_user(&uid) > 0 ? 0055 : old | 0022;
}

// unix_datagram_sock_create(), with the failures logged or not (a bind
// tried again from the timer logs nothing; its first failure was named).
// errno stays that of the failed step.
int bind_line_socket(int sock, const char *path, bool quiet) {
  bool created = false;
  if (sock < 0) {
    sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
      if (!quiet) LOGSYSERR();
      return -1;
    }
    created = true;
  }
  // A socket left by an earlier run, or a link, goes (a user's link loop
  // cannot keep the name, unix_bind.h); a directory stays (and the bind
  // fails).  Nothing here follows a link.
  mode_t old = umask(0);
  umask(line_socket_umask(old));
  int r = unix_bind_replacing(sock, path);
  int err = errno;
  umask(old);
  if (r < 0) {
    errno = err;
    if (!quiet) LOGSYSERR();
    if (created) close(sock);
    errno = err;
    return -1;
  }
  unsigned uid;
  int on = 1;
  if (callback_telephony_user(&uid) > 0 &&
      setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
    // Without the sender's uid no line could be told apart: none is taken.
    err = errno;
    if (!quiet) LOGSYSERR();
    if (created) close(sock);
    unlink(path);
    errno = err;
    return -1;
  }
  return sock;
}

// What stops the bind, for its log line: the thing in the way, or the
// error.
void in_the_way(const char *path, int err, char *out, size_t size) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
    snprintf(out, size, "a directory is there (uid %u)", (unsigned)st.st_uid);
  else if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
    snprintf(out, size, "a symbolic link is there (uid %u)", (unsigned)st.st_uid);
  else
    snprintf(out, size, "%s", strerror(err));
}

// 0, or -1 when the socket cannot be watched (it is then closed and gone).
int link_up(struct callback *cb, int sock) {
  if (register_sock(sock, POLLIN, cb, ata_info_callback) < 0) {
    LOGSYSERR();
    char path[CALLBACK_PATH_SIZE];
    own_path(cb->cli, path);
    close(sock);
    unlink(path);
    return -1;
  }
  cb->sock = sock;
  return 0;
}

// The timer of a link whose socket could not be bound.
void bind_again(void *object) {
  struct callback *cb = (struct callback *)object;
  char path[CALLBACK_PATH_SIZE];
  own_path(cb->cli, path);
  int sock = bind_line_socket(-1, path, true);
  if (sock < 0 || link_up(cb, sock) < 0) return;
  destroy_timer(cb->bind_timer);
  cb->bind_timer = nullptr;
  DLOG("cli%d telephony socket %s bound", cb->cli->id, path);
  // As at the channel's start: the telephony process learns the channel is there.
  unix_write_text(cb->cli, "MSTATE");
}

}  // namespace

int callback_telephony_user(unsigned *uid) {
  // Looked up once per value of the option (every datagram asks).
  static const char *known_text = nullptr;
  static int known_result = 0;
  static unsigned known_uid = 0;
  const char *text = app_getopt("telephony-user", 0);
  if (!text) return 0;
  if (text != known_text) {
    known_text = text;
    char *end = nullptr;
    unsigned long n = strtoul(text, &end, 10);
    struct passwd *pw = nullptr;
    if (*text && end != text && *end == 0 && n < (uid_t)-1) {
      known_uid = (unsigned)n;
      known_result = 1;
    } else if (*text && (pw = getpwnam(text)) != nullptr) {
      known_uid = (unsigned)pw->pw_uid;
      known_result = 1;
    } else {
      DLOG("telephony-user %s: no such user, refused", text);
      known_result = -1;
    }
  }
  if (known_result > 0) *uid = known_uid;
  return known_result;
}

struct callback *callback_create(struct cli *cli) {
  struct callback *cb = (struct callback *)calloc(1, sizeof *cb);
  if (!cb) {
    LOGSYSERR();
    return nullptr;
  }
  cb->sock = -1;
  cb->cli = cli;
  set_default_path(cb, cli->line);
  char path[CALLBACK_PATH_SIZE];
  own_path(cli, path);
  if (ata_callback_init(cb, path) >= 0) return cb;
  // Something holds the path; the link binds again once it is gone.
  int err = errno;
  cb->bind_timer = create_timer(CALLBACK_BIND_RETRY_MS, cb, bind_again);
  if (!cb->bind_timer) {
    free(cb);
    return nullptr;
  }
  start_timer(cb->bind_timer, -1);
  char what[64];
  in_the_way(path, err, what, sizeof what);
  DLOG("cli%d telephony socket %s cannot be bound: %s; no telephony link, bound again every %d s "
       "until it can", cli->id, path, what, CALLBACK_BIND_RETRY_MS / 1000);
  return cb;
}

bool callback_linked(const struct cli *cli) {
  return cli && cli->callback_link && cli->callback_link->sock >= 0;
}

void callback_destroy(struct callback *cb) {
  if (!cb) return;
  destroy_timer(cb->bind_timer);
  if (cb->sock >= 0) {
    unregister_and_close(cb->sock, cb, ata_info_callback);
    char path[CALLBACK_PATH_SIZE];
    own_path(cb->cli, path);
    unlink(path);
  }
  free(cb);
}

int ata_callback_init(struct callback *cb, const char *path) {
  int sock = unix_datagram_sock_create(-1, path);
  if (sock < 0) {
    LOGFAIL();
    return -1;
  }
  if (link_up(cb, sock) < 0) return -1;
  return sock;
}

int unix_datagram_sock_create(int sock, const char *path) {
  return bind_line_socket(sock, path, false);
}

void set_default_path(struct callback *cb, int line) {
  memset(&cb->peer_addr, 0, sizeof cb->peer_addr);
  struct sockaddr_un *addr = (struct sockaddr_un *)&cb->peer_addr;
  addr->sun_family = AF_UNIX;
  char path[CALLBACK_PATH_SIZE];
  snprintf(path, sizeof path, "/tmp/.vok%d", line);
  strncpy(addr->sun_path, path, sizeof addr->sun_path - 1);
  cb->peer_addr_len = sizeof(struct sockaddr_un);
}

int unix_write(struct cli *cli, const char *text, int length) {
  if (!cli || !cli->callback_link) return -1;
  struct callback *cb = cli->callback_link;
  char buf[CALLBACK_RECV_SIZE];
  int n = length < 0 ? 0 : length;
  if (n > CALLBACK_WRITE_MAX) n = CALLBACK_WRITE_MAX;
  if (n > 0) memcpy(buf, text, (size_t)n);
  buf[n] = '\n';
  if (cb->sock < 0) return -1;  // not bound yet: named once when the bind failed
  int64_t now = line_stats_clock_us();
  for (int attempt = 0; attempt < SEND_ATTEMPTS; attempt++) {
    ssize_t sent = sendto(cb->sock, buf, (size_t)n + 1, MSG_DONTWAIT,
                          (const struct sockaddr *)&cb->peer_addr, (socklen_t)cb->peer_addr_len);
    if (sent >= 0) {
      // A spell ends only once the sends have gone through for a while, so
      // that a queue that fills and drains over and over is one spell.
      if (cb->send_failing &&
          now - cb->last_failure_us >= (int64_t)CALLBACK_SPELL_QUIET_MS * 1000) {
        DLOG("cli%d telephony link: lines reach %s again; %u lost in %lld s", cli->id,
             peer_path(cb), cb->lost,
             (long long)((cb->last_failure_us - cb->failing_since_us) / 1000000));
        cb->send_failing = 0;
      }
      return (int)sent;
    }
    if (errno != EAGAIN) break;
  }
  int err = errno;
  if (!cb->send_failing) {
    // Once per spell of failures: which line, and which sockets.
    char own[CALLBACK_PATH_SIZE];
    own_path(cli, own);
    char shown[33];
    int k = 0;
    for (; k < n && k < (int)sizeof shown - 1; k++)
      shown[k] = isprint((unsigned char)buf[k]) ? buf[k] : '?';
    shown[k] = 0;
    DLOG("cli%d telephony link: line %s not sent from %s (sock %d) to %s: %m; lines are lost "
         "until it can be reached", cli->id, shown, own, cb->sock, peer_path(cb));
    cb->send_failing = 1;
    cb->failing_since_us = now;
    cb->lost = 0;
  }
  cb->lost++;
  cb->last_failure_us = now;
  errno = err;
  return -1;
}

int unix_write_text(struct cli *cli, const char *text) {
  return unix_write(cli, text, (int)strlen(text));
}

namespace {

// True when a datagram read from the telephony socket came from the
// telephony process.
bool from_telephony(struct callback *cb, const struct sockaddr_storage *from, bool by_uid,
                    uid_t sender, uid_t uid) {
  if (by_uid && sender != uid) {
    if (!cb->stranger_reported)
      DLOG("cli%d telephony socket: a datagram from uid %d dropped (the telephony process is "
           "uid %u); such datagrams are dropped silently from now on", cb->cli->id, (int)sender,
           (unsigned)uid);
    cb->stranger_reported = 1;
    return false;
  }
  return same_unix_path(from, &cb->peer_addr);
}

}  // namespace

void ata_info_callback(void *object, int bits, int fd) {
  struct callback *cb = (struct callback *)object;
  if (bits & APP_EV_ERROR) {
    // The loop logs the descriptor alone; reading the error clears it.
    char own[CALLBACK_PATH_SIZE];
    own_path(cb->cli, own);
    int err = getsockerr(fd);
    DLOG("cli%d telephony socket %s (sock %d): error condition: %s", cb->cli->id, own, fd,
         err > 0 ? strerror(err) : "none pending");
  }
  if (!(bits & APP_EV_READ)) return;
  // What is queued is read in one system call, a batch at most: one wake-up
  // for a burst of datagrams, and the other lines' sockets are served
  // between two batches.  One thread: one buffer.
  unsigned uid = 0;
  bool by_uid = callback_telephony_user(&uid) > 0;
  static DatagramBatch<RECV_BATCH, CALLBACK_RECV_SIZE> batch;
  const struct datagram_in *in = batch.in;
  int got = batch.read(fd, by_uid);
  if (got < 0) {
    LOGSYSERR();
    return;
  }
  for (int i = 0; i < got && cb->sock == fd; i++) {
    const unsigned char *buf = batch.bufs[i];
    const ssize_t n = (ssize_t)in[i].len;
    if (!from_telephony(cb, &in[i].from, by_uid, in[i].uid, (uid_t)uid)) continue;
    // Each line is ended with a zero byte before it is used; nothing reads
    // past it.
    // The bytes between line feeds go over in runs; a line that grows past
    // CALLBACK_LINE_MAX loses what it holds at that point, as when it was
    // taken a byte at a time.
    char line[LINE_BUF_SIZE];
    int len = 0;
    const unsigned char *p = buf, *end = buf + n;
    while (p < end) {
      const unsigned char *feed = (const unsigned char *)memchr(p, '\n', (size_t)(end - p));
      const unsigned char *stop = feed ? feed : end;
      while (p < stop) {
        size_t room = (size_t)(CALLBACK_LINE_MAX + 1 - len);
        size_t take = (size_t)(stop - p) < room ? (size_t)(stop - p) : room;
        memcpy(line + len, p, take);
        len += (int)take;
        p += take;
        if (len > CALLBACK_LINE_MAX) {
          LOGFAIL();
          len = 0;
        }
      }
      if (feed) {
        line[len] = 0;
        process_ata_info(cb->cli, line);
        len = 0;
        p = feed + 1;
      }
    }
    if (len > 0) {
      line[len] = 0;
      process_ata_info(cb->cli, line);
    }
  }
}

char *chop(char *text) {
  while (*text && isspace((unsigned char)*text)) text++;
  char *end = text + strlen(text);
  while (end > text && isspace((unsigned char)end[-1])) *--end = 0;
  return text;
}

namespace {

void on_sim_data(struct cli *cli, char *line) { handle_sim_data(cli, line); }
void on_sim_reset(struct cli *cli, char *) { simReset(cli); }
void on_busy(struct cli *cli, char *) { set_module_state(cli, MSTATE_BUSY); }
void on_idle(struct cli *cli, char *) { set_module_state(cli, MSTATE_IDLE); }
void on_login(struct cli *cli, char *) {
  report_module_state(cli, MSTATE_LOGIN);
  mmon_stop_reboot(cli);
  server_guard_module_login(cli);  // the next server command is logged again
}
void on_logout(struct cli *cli, char *) {
  report_module_state(cli, MSTATE_LOGOUT);
  mmon_restart_reboot(cli, MMON_REBOOT_MS);
}
void on_down(struct cli *cli, char *) { cli->down = 1; }
void on_up(struct cli *cli, char *) { cli->down = 0; }
void on_cue(struct cli *cli, char *) { write_serial(cli, "MCUE"); }
void on_cud(struct cli *cli, char *) {
  write_serial(cli, "MCUD");
  write_serial(cli, "MCUD");
}
void on_call_time(struct cli *cli, char *line) {
  report_module_called_time(cli, line + sizeof "GEXP" - 1);
}
void on_registration(struct cli *cli, char *) { mmon_restart_reboot(cli, MMON_REGSTART_MS); }

enum class Case { kIgnored, kExact };

// The lines the telephony process sends, matched by prefix in this order
// (no prefix is the start of another, so the order decides nothing today).
// The SIM lines come from a modem's AT dialect and take any case; the
// state lines are the telephony process's own and are matched exactly.
struct LineRule {
  std::string_view prefix;
  Case match;
  void (*handle)(struct cli *cli, char *line);
};

constexpr LineRule kLineRules[] = {
    {"+SIMDATA", Case::kIgnored, on_sim_data},   // SIM request in line mode
    {"+SIMRESET", Case::kIgnored, on_sim_reset},  // SIM reset
    {"MBUSY", Case::kExact, on_busy},            // report 21, keep it, restart mstate_timer
    {"MIDLE", Case::kExact, on_idle},            // report 20, likewise
    {"MLOGIN", Case::kExact, on_login},          // report 31, stop the reboot timer, log commands anew
    {"MLOGOUT", Case::kExact, on_logout},        // report 30, restart the reboot timer
    {"MDOWN", Case::kExact, on_down},            // no keep-alives or reports
    {"MUP", Case::kExact, on_up},                // keep-alives and reports again
    {"MCUE", Case::kExact, on_cue},              // "MCUE" once to the serial port
    {"MCUD", Case::kExact, on_cud},              // "MCUD" twice to the serial port
    {"GEXP", Case::kExact, on_call_time},        // GEXP<number>: call-time report
    {"REGSTART", Case::kExact, on_registration}, // reboot timer with 480000 ms
};

bool line_matches(const LineRule &rule, const char *line) {
  const char *prefix = rule.prefix.data();
  size_t len = rule.prefix.size();
  return rule.match == Case::kIgnored ? strncasecmp(line, prefix, len) == 0
                                      : strncmp(line, prefix, len) == 0;
}

}  // namespace

void process_ata_info(struct cli *cli, char *raw) {
  char *line = chop(raw);
  for (const LineRule &rule : kLineRules) {
    if (!line_matches(rule, line)) continue;
    rule.handle(cli, line);
    return;
  }
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool scanf_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text of the field "+SIMDATA: \"<text>": the line's head exactly, any
// blanks around the quote, then at most size - 1 characters up to the next
// blank, as the scanf pattern "+SIMDATA: \"%<size - 1>s" that read it
// before took them (without a pattern to parse per line).  False, and text
// empty, when the line has no such field.
bool sim_data_field(const char *line, char *text, size_t size) {
  static const char head[] = "+SIMDATA:";
  text[0] = 0;
  if (strncmp(line, head, sizeof head - 1) != 0) return false;
  const char *p = line + sizeof head - 1;
  while (scanf_space(*p)) p++;
  if (*p++ != '"') return false;
  while (scanf_space(*p)) p++;
  size_t len = 0;
  while (*p && !scanf_space(*p) && len < size - 1) text[len++] = *p++;
  text[len] = 0;
  return len > 0;
}

}  // namespace

int decode_sim_hex(const char *text, unsigned char *out, int max) {
  // Each pair as strtoul() reads "0x" and the pair: the digits up to the
  // first that is not one (a first that is not one reads as 0).
  int count = 0;
  for (size_t i = 0; text[i] && count < max; i += 2) {
    bool odd = text[i + 1] == 0;
    int high = hex_digit(text[i]);
    int low = odd ? -1 : hex_digit(text[i + 1]);
    out[count++] = (unsigned char)(high < 0 ? 0 : low < 0 ? high : high * 16 + low);
    if (odd) break;
  }
  return count;
}

int sim_data_request(const char *line, unsigned char *out, int max) {
  char text[SIM_TEXT_SIZE];
  sim_data_field(line, text, sizeof text);
  char *quote = strchr(text, '"');
  if (!quote) return -1;
  *quote = 0;
  return decode_sim_hex(text, out, max);
}

void handle_sim_data(struct cli *cli, char *line) {
  unsigned char bytes[CALLBACK_SIM_MAX];
  int count = sim_data_request(line, bytes, CALLBACK_SIM_MAX);
  if (count < 0) {
    DLOG("cli%d error SIMDATA", cli->id);
    return;
  }
  // A channel with a serial link writes the answer to the module's port,
  // so the request counts for the port's PPS rewrite as one from there.
  if (cli->uart) pps_note_request(cli, bytes, count);
  start_sim_request(cli, bytes, count);
}

int send_sim_data_line(struct cli *cli, const unsigned char *data, int n) {
  if (n < 0) n = 0;
  if (n > CLI_RECV_SIZE) n = CLI_RECV_SIZE;
  // Two lower-case digits per byte by table: a formatter call per byte
  // would cost more than the rest of the answer's way on a slow core.
  static const char digits[] = "0123456789abcdef";
  static const char head[] = "AT+SIMDATA=\"";
  char text[SIMDATA_LINE_SIZE];
  int len = (int)sizeof head - 1;
  memcpy(text, head, (size_t)len);
  for (int i = 0; i < n; i++) {
    text[len++] = digits[data[i] >> 4];
    text[len++] = digits[data[i] & 0x0f];
  }
  text[len++] = '"';
  text[len] = 0;
  return unix_write(cli, text, len);
}
