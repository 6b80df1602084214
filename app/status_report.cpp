// The status table and its JSON form, both rendered from one table of
// columns (kColumns): a field of the report is one line there.
#include "app/status_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "app/callback.h"
#include "app/cli.h"
#include "app/line_stats.h"
#include "app/server_guard.h"
#include "app/uart.h"
#include "lib/log/log.h"

namespace {

constexpr size_t kTitleMax = 160;
constexpr size_t kJsonHeadMax = 384;
// The longest text a field holds: the server's, "unresolved " and a host
// name (at most 253 characters) with its port, is shown whole.
constexpr size_t kTextMax = 280;
constexpr size_t kNoteMax = 96;  // one note below the rows, with its line end

// Text that fills a buffer step by step and is cut, still terminated, when
// the buffer ends.
struct Out {
  char *p;
  size_t size;
  size_t len;
};

void put(Out *o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void put(Out *o, const char *fmt, ...) {
  if (o->len + 1 >= o->size) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(o->p + o->len, o->size - o->len, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  o->len += (size_t)n < o->size - o->len ? (size_t)n : o->size - o->len - 1;
}

// A text as it is, cut like put()'s: the formatter's cost is for numbers.
void put_str(Out *o, std::string_view s) {
  if (o->len + 1 >= o->size) return;
  size_t n = std::min(s.size(), o->size - o->len - 1);
  memcpy(o->p + o->len, s.data(), n);
  o->len += n;
  o->p[o->len] = 0;
}

// A text in JSON quotes: quote, backslash and every byte outside printable
// ASCII escaped, so that the result is valid whatever a setting holds.
void put_json_text(Out *o, const char *s) {
  put_str(o, "\"");
  for (; *s; s++) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\')
      put(o, "\\%c", c);
    else if (c < 0x20 || c >= 0x7f)
      put(o, "\\u%04x", c);
    else
      put_str(o, std::string_view(s, 1));
  }
  put_str(o, "\"");
}

// For the table: a copy cut to width with control characters replaced.
void table_text(char *out, size_t size, const char *s, int width) {
  size_t n = 0;
  for (; s[n] && n + 1 < size && (int)n < width; n++) {
    unsigned char c = (unsigned char)s[n];
    out[n] = c < 0x20 || c == 0x7f ? '?' : (char)c;
  }
  out[n] = 0;
}

// "42s", "3m05s", "2h10m", "4d03h".
void age_text(char *out, size_t size, int64_t us) {
  long long s = us > 0 ? us / STATS_US_PER_SECOND : 0;
  if (s < 60)
    snprintf(out, size, "%llds", s);
  else if (s < 3600)
    snprintf(out, size, "%lldm%02llds", s / 60, s % 60);
  else if (s < 86400)
    snprintf(out, size, "%lldh%02lldm", s / 3600, s / 60 % 60);
  else
    snprintf(out, size, "%lldd%02lldh", s / 86400, s / 3600 % 24);
}

void utc_text(char *out, size_t size, int64_t wall_s, const char *fmt) {
  time_t t = (time_t)wall_s;
  struct tm tm;
  if (!gmtime_r(&t, &tm) || strftime(out, size, fmt, &tm) == 0) snprintf(out, size, "?");
}

// At a tie of the exact quotient between two tenths (a = unit * (t + 0.5)
// / 10), whether printf rounds it up: it rounds the double nearest to
// a / unit, which lies above the tie (up), below it (down) or on it (half
// to even).  That double is a binary fraction m * 2^-s with m of 53 bits;
// the sign of its error is that of the remainder of a * 2^s / unit.  The
// remainder is never unit / 2 (a tie of the double itself) below 2^53.
bool tie_rounds_up(uint64_t a, uint64_t unit, uint64_t t) {
  if (a >= (uint64_t)1 << 53) return t % 2 == 1;  // beyond exact doubles
  int e = 0;  // the quotient's binary exponent: unit * 2^e <= a < unit * 2^(e+1)
  if (a >= unit) {
    while ((a >> (e + 1)) >= unit) e++;
  } else {
    while ((a << -e) < unit) e--;
  }
  uint64_t p = 1;  // 2^s mod unit
  for (int s = 52 - e; s > 0; s--) p = p * 2 % unit;
  uint64_t r = a % unit * p % unit;
  return r == 0 ? t % 2 == 1 : 2 * r > unit;
}

}  // namespace

int status_tenths(char *out, size_t size, int64_t num, int64_t unit) {
  uint64_t a = num < 0 ? 0 - (uint64_t)num : (uint64_t)num;
  uint64_t step = (uint64_t)unit / 10;
  uint64_t t = a / step, r = a % step;
  if (2 * r > step || (2 * r == step && tie_rounds_up(a, (uint64_t)unit, t))) t++;
  // printf keeps the sign of a negative quotient that rounds to 0: "-0.0".
  return snprintf(out, size, "%s%llu.%u", num < 0 ? "-" : "", (unsigned long long)(t / 10),
                  (unsigned)(t % 10));
}

namespace {

constexpr char kUtcFull[] = "%Y-%m-%dT%H:%M:%SZ";
constexpr char kUtcTime[] = "%H:%M:%SZ";

// One line as the columns see it: the channel, its record, and what more
// than one column needs, worked out once.
struct LineView {
  const struct cli *cli;
  const struct line_stats *s;
  struct rtt_summary rtt;
  int64_t now_us;
  int64_t wall_s;
};

// The value of one field.  Its kind says how each form shows it: a number
// alike in both; none as "-" in the table and null in JSON; a duration as
// "3m05s" or as seconds; a time of day as "12:34:56Z" or the full UTC time.
struct Value {
  enum Kind { kNone, kCount, kInt, kText, kBool, kMs, kAge, kUtc } kind = kNone;
  uint64_t count = 0;  // kCount
  int64_t num = 0;     // kInt; kMs and kAge: microseconds; kUtc: wall seconds
  bool flag = false;   // kBool
  char text[kTextMax + 1] = {};  // kText

  void set_count(uint64_t v) { kind = kCount, count = v; }
  void set_int(int64_t v) { kind = kInt, num = v; }
  void set_bool(bool v) { kind = kBool, flag = v; }
  void set_us(Kind k, int64_t us) { kind = k, num = us; }
  void set_text(const char *t) {
    kind = kText;
    snprintf(text, sizeof text, "%s", t);
  }
};

// ---- the values -------------------------------------------------------------

// Commands held back by the gate, all of them (the table).
void held_total(const LineView &l, Value *v) {
  uint64_t n = 0;
  for (uint32_t h : l.s->held) n += h;
  v->set_count(n);
}

void line_number(const LineView &l, Value *v) { v->set_int(l.cli->line); }
void line_id(const LineView &l, Value *v) { v->set_int(l.cli->id); }
void local_port(const LineView &l, Value *v) { v->set_int(l.cli->local_port); }
void rtt_count(const LineView &l, Value *v) { v->set_int(l.rtt.count); }

void mode_name(const LineView &l, Value *v) { v->set_text(l.cli->uart ? "serial" : "line"); }

// The table's mode says in one word what JSON says with mode and serial_up.
void mode_word(const LineView &l, Value *v) {
  if (!l.cli->uart) v->set_text("line");
  else v->set_text(l.s->serial_lost ? "serial-lost" : "serial");
}

void serial_port(const LineView &l, Value *v) {
  if (!l.cli->uart) return;
  char path[32];
  snprintf(path, sizeof path, "/dev/ttyS%d", l.cli->uart->port);
  v->set_text(path);
}

void serial_up(const LineView &l, Value *v) {
  if (l.cli->uart) v->set_bool(!l.s->serial_lost);
}

// The table tells a missing telephony link in a note below the rows.
void telephony_link(const LineView &l, Value *v) { v->set_bool(callback_linked(l.cli)); }

// The server's address:port, or "unresolved NAME".
void server(const LineView &l, Value *v) {
  v->kind = Value::kText;
  if (!cli_server_known(l.cli)) {
    snprintf(v->text, sizeof v->text, "unresolved %s", l.cli->server ? l.cli->server : "");
    return;
  }
  const struct sockaddr_in *a = (const struct sockaddr_in *)&l.cli->server_addr;
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  snprintf(v->text, sizeof v->text, "%s:%u", ip, (unsigned)ntohs(a->sin_port));
}

void server_resolved(const LineView &l, Value *v) { v->set_bool(cli_server_known(l.cli)); }

void session(const LineView &l, Value *v) {
  switch (l.s->session) {
    case SESSION_ANSWERING: v->set_text("answering"); break;
    case SESSION_SILENT: v->set_text("silent"); break;
    default: v->set_text("waiting"); break;
  }
}

// The UTC time of the last datagram before a silence.
void silent_since(const LineView &l, Value *v) {
  if (l.s->session != SESSION_SILENT) return;
  v->set_us(Value::kUtc, l.wall_s - (l.now_us - l.s->silent_since_us) / STATS_US_PER_SECOND);
}

void silent_for(const LineView &l, Value *v) {
  if (l.s->session == SESSION_SILENT) v->set_int((l.now_us - l.s->silent_since_us) / STATS_US_PER_SECOND);
}

// Time since the last datagram from the server.
void last_answer(const LineView &l, Value *v) {
  if (l.s->last_rx_us) v->set_us(Value::kAge, l.now_us - l.s->last_rx_us);
}

void gsm_status(const LineView &l, Value *v) {
  if (l.s->gsm_known) v->set_text(l.s->gsm_status);
}

// ---- the columns ------------------------------------------------------------

// The names of the fields (table headers, JSON keys and groups) in one
// text, each ended by a NUL: the columns refer to them by offset, so that
// the table holds no pointers and the program no relocations for it.
constexpr char kNames[] =
    "line\0id\0mode\0serial_port\0serial_up\0telephony_link\0server\0server_resolved\0"
    "local\0local_port\0session\0since\0silent_since\0silent_for_s\0last\0last_answer_s\0"
    "req\0sim_requests\0ans\0sim_answers\0resend\0resends\0gaveup\0given_up\0dups\0"
    "duplicates\0badsrc\0bad_source\0badmagic\0bad_magic\0ports\0port_changes\0count\0"
    "rtt_ms\0rtt-med\0median\0rtt-p99\0p99\0rtt-max\0max\0gsm\0gsm_status\0restarts\0"
    "monitor_restarts\0to-mod\0to_module_bytes\0from-mod\0from_module_bytes\0sig-ok\0"
    "digest_ok\0sig-bad\0digest_bad\0unsigned_dropped\0unasked\0unasked_sim_data\0"
    "unasked_sim_data_dropped\0commands\0held\0held_back\0refused\0machine_reboots_refused\0"
    "limited\0replies_limited";
constexpr uint16_t kNoName = 0xffff;

// Not constexpr: reached while compiling a table, it stops the build.
void name_missing_from_kNames() {}

// The offset of `name` in kNames, for the tables below (worked out while
// compiling: a name that is not there fails the build).
constexpr uint16_t N(const char *name) {
  size_t len = 0;
  while (name[len]) len++;
  for (size_t at = 0; at < sizeof kNames; at++) {
    size_t i = 0;
    while (i < len && at + i < sizeof kNames && kNames[at + i] == name[i]) i++;
    if (i == len && at + len < sizeof kNames && kNames[at + len] == 0 &&
        (at == 0 || kNames[at - 1] == 0))
      return (uint16_t)at;
  }
  name_missing_from_kNames();
  return kNoName;
}

// How a column gets its value: one of the functions above, or for the
// counters and round-trip figures, the field that `arg` names.
enum Get : uint8_t {
  kLineNumber, kLineId, kModeWord, kModeName, kSerialPort, kSerialUp, kTelephonyLink,
  kServer, kServerResolved, kLocalPort, kSession, kSilentSince, kSilentFor, kLastAnswer,
  kCounter,      // the uint32_t of line_stats at offset arg
  kSerialBytes,  // the uint64_t of line_stats at offset arg, serial-link mode only
  kRttCount,
  kRtt,          // arg: 0 median, 1 p99, 2 max
  kGsmStatus,
  kHeldTotal,
  kHeldOf,       // commands held back of gated slot arg
};

// Every field of the report, in its order.  `header` and `width` place it in
// the table (a negative width: left-aligned; a text is cut to the width,
// unless the column `fits`: then it is as wide as the longest of the
// report's values, and none is cut), `key` in the JSON object, inside the
// object `group` when one is named (all three offsets in kNames, kNoName
// for none).  A field without a header is JSON's alone, one without a key
// the table's; the held-back counts by slot take their keys from the
// message table (app/server_messages.h).
struct Column {
  uint16_t header;
  int16_t width;
  uint16_t key;
  uint16_t group;
  Get get;
  bool fits;
  uint16_t arg;
};

constexpr Column col(const char *header, int width, const char *key, const char *group, Get get,
                     bool fits = false, int arg = 0) {
  return {header ? N(header) : kNoName, (int16_t)width, key ? N(key) : kNoName,
          group ? N(group) : kNoName, get, fits, (uint16_t)arg};
}

constexpr Column count_col(const char *header, int width, const char *key, size_t offset) {
  return col(header, width, key, nullptr, kCounter, false, (int)offset);
}

#define VOK_STAT(field) offsetof(struct line_stats, field)

// The columns before the held-back counts by type, and after them.
constexpr Column kLeadColumns[] = {
    col("line", 4, "line", nullptr, kLineNumber),
    col("id", 6, "id", nullptr, kLineId),
    col("mode", -11, nullptr, nullptr, kModeWord),
    col(nullptr, 0, "mode", nullptr, kModeName),
    col(nullptr, 0, "serial_port", nullptr, kSerialPort),
    col(nullptr, 0, "serial_up", nullptr, kSerialUp),
    col(nullptr, 0, "telephony_link", nullptr, kTelephonyLink),
    col("server", -21, "server", nullptr, kServer, true),
    col(nullptr, 0, "server_resolved", nullptr, kServerResolved),
    col("local", 5, "local_port", nullptr, kLocalPort),
    col("session", -9, "session", nullptr, kSession),
    col("since", -9, "silent_since", nullptr, kSilentSince),
    col(nullptr, 0, "silent_for_s", nullptr, kSilentFor),
    col("last", 6, "last_answer_s", nullptr, kLastAnswer),
    count_col("req", 7, "sim_requests", VOK_STAT(sim_requests)),
    count_col("ans", 7, "sim_answers", VOK_STAT(sim_answers)),
    count_col("resend", 6, "resends", VOK_STAT(resends)),
    count_col("gaveup", 6, "given_up", VOK_STAT(given_up)),
    count_col("dups", 5, "duplicates", VOK_STAT(duplicates)),
    count_col("badsrc", 6, "bad_source", VOK_STAT(bad_source)),
    count_col("badmagic", 8, "bad_magic", VOK_STAT(bad_magic)),
    count_col("ports", 5, "port_changes", VOK_STAT(port_changes)),
    col(nullptr, 0, "count", "rtt_ms", kRttCount),
    col("rtt-med", 7, "median", "rtt_ms", kRtt, false, 0),
    col("rtt-p99", 7, "p99", "rtt_ms", kRtt, false, 1),
    col("rtt-max", 7, "max", "rtt_ms", kRtt, false, 2),
    col("gsm", -12, "gsm_status", nullptr, kGsmStatus, true),
    count_col("restarts", 8, "monitor_restarts", VOK_STAT(monitor_restarts)),
    col("to-mod", 9, "to_module_bytes", nullptr, kSerialBytes, false, VOK_STAT(to_module)),
    col("from-mod", 9, "from_module_bytes", nullptr, kSerialBytes, false, VOK_STAT(from_module)),
    count_col("sig-ok", 7, "digest_ok", VOK_STAT(digest_ok)),
    count_col("sig-bad", 7, "digest_bad", VOK_STAT(digest_bad)),
    count_col(nullptr, 0, "unsigned_dropped", VOK_STAT(unsigned_dropped)),
    count_col("unasked", 7, "unasked_sim_data", VOK_STAT(unasked)),
    count_col(nullptr, 0, "unasked_sim_data_dropped", VOK_STAT(unasked_dropped)),
    count_col(nullptr, 0, "commands", VOK_STAT(commands)),
    col("held", 6, nullptr, nullptr, kHeldTotal),
};

constexpr Column kTailColumns[] = {
    count_col("refused", 7, "machine_reboots_refused", VOK_STAT(refused)),
    count_col("limited", 7, "replies_limited", VOK_STAT(limited)),
};

#undef VOK_STAT

// JSON's "held_back" object: one member per slot of the gate, named by its
// row's key in the message table.
template <size_t... slot>
constexpr std::array<Column, sizeof...(slot)> held_columns(std::index_sequence<slot...>) {
  return {Column{kNoName, 0, kNoName, N("held_back"), kHeldOf, false, (uint16_t)slot}...};
}

template <size_t A, size_t B, size_t C>
constexpr std::array<Column, A + B + C> joined(const Column (&lead)[A],
                                               const std::array<Column, B> &middle,
                                               const Column (&tail)[C]) {
  std::array<Column, A + B + C> out{};
  size_t k = 0;
  for (const Column &c : lead) out[k++] = c;
  for (const Column &c : middle) out[k++] = c;
  for (const Column &c : tail) out[k++] = c;
  return out;
}

constexpr auto kColumns =
    joined(kLeadColumns, held_columns(std::make_index_sequence<GUARD_COMMANDS>{}), kTailColumns);
constexpr int kColumnCount = (int)kColumns.size();

constexpr const char *name_at(uint16_t at) { return at == kNoName ? nullptr : kNames + at; }
constexpr const char *header_of(const Column &c) { return name_at(c.header); }
constexpr const char *group_of(const Column &c) { return name_at(c.group); }
const char *key_of(const Column &c) {
  return c.get == kHeldOf ? wire::gated_row(c.arg).key : name_at(c.key);
}

void value_of(const Column &c, const LineView &l, Value *v) {
  switch (c.get) {
    case kLineNumber: line_number(l, v); break;
    case kLineId: line_id(l, v); break;
    case kModeWord: mode_word(l, v); break;
    case kModeName: mode_name(l, v); break;
    case kSerialPort: serial_port(l, v); break;
    case kSerialUp: serial_up(l, v); break;
    case kTelephonyLink: telephony_link(l, v); break;
    case kServer: server(l, v); break;
    case kServerResolved: server_resolved(l, v); break;
    case kLocalPort: local_port(l, v); break;
    case kSession: session(l, v); break;
    case kSilentSince: silent_since(l, v); break;
    case kSilentFor: silent_for(l, v); break;
    case kLastAnswer: last_answer(l, v); break;
    case kCounter: {
      uint32_t n;
      memcpy(&n, (const char *)l.s + c.arg, sizeof n);
      v->set_count(n);
      break;
    }
    case kSerialBytes:
      if (l.cli->uart) {
        uint64_t n;
        memcpy(&n, (const char *)l.s + c.arg, sizeof n);
        v->set_count(n);
      }
      break;
    case kRttCount: rtt_count(l, v); break;
    case kRtt:
      if (l.rtt.count)
        v->set_us(Value::kMs, c.arg == 0 ? l.rtt.median_us : c.arg == 1 ? l.rtt.p99_us : l.rtt.max_us);
      break;
    case kGsmStatus: gsm_status(l, v); break;
    case kHeldTotal: held_total(l, v); break;
    case kHeldOf: v->set_count(l.s->held[c.arg]); break;
  }
}

// A table row at the columns' own widths, the blanks between them included.
constexpr int own_row_width() {
  int width = 0, cells = 0;
  for (const Column &c : kColumns) {
    if (c.header == kNoName) continue;
    width += c.width < 0 ? -c.width : c.width;
    cells++;
  }
  return width + cells - 1;
}
// The SIGUSR1 dump logs each row as one message: a column that makes the
// row longer than the log keeps would be lost from every dump.
static_assert(own_row_width() <= LOG_MESSAGE_MAX, "a status row fits one log message");
static_assert(own_row_width() <= STATUS_ROW_MAX, "a status row fits its buffer");

// ---- the two forms ----------------------------------------------------------

// Below the table's rows: what a row cannot show.  A line whose telephony
// socket is not bound (callback.h) gets one note.
bool note(Out *o, const struct cli *cli) {
  if (callback_linked(cli)) return false;
  put(o, "line %d: no telephony link (/tmp/.vok_cli%d cannot be bound; bound again every %d s)",
      cli->line, cli->line, CALLBACK_BIND_RETRY_MS / 1000);
  return true;
}

LineView view_of(const struct cli *cli, const struct status_view &v) {
  LineView l = {cli, &cli->stats, {}, v.now_us, v.wall_s};
  line_stats_rtt(l.s, &l.rtt);
  return l;
}

// The width of each column in one table: its own, or for a column that
// fits, that of the longest value of the report's lines.
struct Widths {
  int of[kColumnCount];
};

// A cell of the table: the text padded to the width (as "%*s" would: a
// longer text is not cut here), a blank between cells.
void put_cell(Out *o, int width, const char *text, bool first) {
  static constexpr std::string_view kBlanks = "                                ";
  if (!first) put_str(o, " ");
  size_t len = strlen(text);
  size_t pad = (size_t)(width < 0 ? -width : width);
  pad = pad > len ? pad - len : 0;
  if (width < 0) put_str(o, text);
  while (pad > 0) {
    size_t n = std::min(pad, kBlanks.size());
    put_str(o, std::string_view(kBlanks.data(), n));  // substr would bring std::out_of_range in
    pad -= n;
  }
  if (width >= 0) put_str(o, text);
}

void table_cell(Out *o, const Column &c, int width, const Value &v, bool first) {
  char text[kTextMax + 1];
  switch (v.kind) {
    case Value::kNone: snprintf(text, sizeof text, "-"); break;
    case Value::kCount: snprintf(text, sizeof text, "%llu", (unsigned long long)v.count); break;
    case Value::kInt: snprintf(text, sizeof text, "%lld", (long long)v.num); break;
    case Value::kText:
      table_text(text, sizeof text, v.text, c.fits ? (int)kTextMax : width < 0 ? -width : width);
      break;
    case Value::kBool: snprintf(text, sizeof text, "%s", v.flag ? "yes" : "no"); break;
    case Value::kMs: status_tenths(text, sizeof text, v.num, 1000); break;
    case Value::kAge: age_text(text, sizeof text, v.num); break;
    case Value::kUtc: utc_text(text, sizeof text, v.num, kUtcTime); break;
  }
  put_cell(o, width, text, first);
}

void json_value(Out *o, const Value &v) {
  switch (v.kind) {
    case Value::kNone: put_str(o, "null"); break;
    case Value::kCount: put(o, "%llu", (unsigned long long)v.count); break;
    case Value::kInt: put(o, "%lld", (long long)v.num); break;
    case Value::kText: put_json_text(o, v.text); break;
    case Value::kBool: put_str(o, v.flag ? "true" : "false"); break;
    case Value::kMs:
    case Value::kAge: {
      char text[32];
      status_tenths(text, sizeof text, v.num, v.kind == Value::kMs ? 1000 : STATS_US_PER_SECOND);
      put_str(o, text);
      break;
    }
    case Value::kUtc: {
      char text[32];
      utc_text(text, sizeof text, v.num, kUtcFull);
      put(o, "\"%s\"", text);
      break;
    }
  }
}

void title(Out *o, const struct status_view &v) {
  char when[32], up[16];
  utc_text(when, sizeof when, v.wall_s, kUtcFull);
  age_text(up, sizeof up, v.now_us - v.started_us);
  int n = (int)v.lines.size();
  put(o, "vok_module status at %s: %d line%s, up %s, pid %d", when, n, n == 1 ? "" : "s", up,
      (int)getpid());
  // The log's own losses, so that a gap in the log can be told from quiet.
  put(o, ", log lines dropped %u%s", log_lines_dropped(),
      log_fd_closed() ? " (standard error is closed)" : "");
}

void header(Out *o, const Widths &w) {
  bool first = true;
  for (int i = 0; i < kColumnCount; i++) {
    if (!header_of(kColumns[i])) continue;
    put_cell(o, w.of[i], header_of(kColumns[i]), first);
    first = false;
  }
}

void row(Out *o, const LineView &l, const Widths &w) {
  bool first = true;
  for (int i = 0; i < kColumnCount; i++) {
    const Column &c = kColumns[i];
    if (!header_of(c)) continue;
    Value v;
    value_of(c, l, &v);
    table_cell(o, c, w.of[i], v, first);
    first = false;
  }
}

// The longest text of a fitting column over the lines, at least the
// column's own width.
Widths widths_of(const struct status_view &v) {
  Widths w;
  for (int i = 0; i < kColumnCount; i++) {
    const Column &c = kColumns[i];
    w.of[i] = c.width;
    if (!c.fits) continue;
    int widest = c.width < 0 ? -c.width : c.width;
    for (const struct cli *cli : v.lines) {
      Value val;
      value_of(c, view_of(cli, v), &val);
      if (val.kind == Value::kText) widest = std::max(widest, (int)strnlen(val.text, kTextMax));
    }
    w.of[i] = c.width < 0 ? -widest : widest;
  }
  return w;
}

// How much wider than their own widths the fitting columns are.
size_t extra_width(const Widths &w) {
  size_t extra = 0;
  for (int i = 0; i < kColumnCount; i++) {
    int own = kColumns[i].width < 0 ? -kColumns[i].width : kColumns[i].width;
    int now = w.of[i] < 0 ? -w.of[i] : w.of[i];
    if (header_of(kColumns[i]) && now > own) extra += (size_t)(now - own);
  }
  return extra;
}

void json_line(Out *o, const LineView &l) {
  const char *open = nullptr;  // the group whose object is open
  bool first = true;           // no member before this one at its level
  put_str(o, "{");
  for (const Column &c : kColumns) {
    const char *key = key_of(c), *group = group_of(c);
    if (!key) continue;
    if (open && !(group && strcmp(open, group) == 0)) {
      put_str(o, "}");
      open = nullptr;
    }
    if (!first) put_str(o, ",");
    first = false;
    if (group && !open) {
      put_str(o, "\"");
      put_str(o, group);
      put_str(o, "\":{");
      open = group;
    }
    put_str(o, "\"");
    put_str(o, key);
    put_str(o, "\":");
    Value v;
    value_of(c, l, &v);
    json_value(o, v);
  }
  if (open) put_str(o, "}");
  put_str(o, "}");
}

}  // namespace

int status_field_count(void) { return kColumnCount; }

struct status_field status_field_at(int index) {
  if (index < 0 || index >= status_field_count()) return {nullptr, nullptr, nullptr};
  const Column &c = kColumns[index];
  return {header_of(c), key_of(c), group_of(c)};
}

size_t status_report_size(int json, const struct status_view &v) {
  // A fitting column widens every row alike; in JSON each byte of its text
  // takes at most six characters.  Below the rows, a note per line at most.
  size_t row = STATUS_ROW_MAX + extra_width(widths_of(v));
  size_t per_line = json ? STATUS_JSON_LINE_MAX + 6 * kTextMax : row + 1 + kNoteMax;
  return kTitleMax + kJsonHeadMax + row + 1 + v.lines.size() * per_line + 1;
}

size_t status_report(char *out, size_t size, int json, const struct status_view &v) {
  Out o = {out, size, 0};
  if (size == 0) return 0;
  out[0] = 0;
  if (json) {
    char when[32];
    utc_text(when, sizeof when, v.wall_s, kUtcFull);
    put(&o, "{\"service\":\"vok_module\",\"time\":\"%s\",\"pid\":%d,\"uptime_s\":%lld,", when,
        (int)getpid(), (long long)((v.now_us - v.started_us) / STATS_US_PER_SECOND));
    put(&o, "\"log_lines_dropped\":%u,\"log_stderr_closed\":%s,", log_lines_dropped(),
        log_fd_closed() ? "true" : "false");
    const struct guard_options *g = server_guard_options();
    put(&o,
        "\"command_window_s\":%d,\"machine_reboot_window_s\":%d,\"refuse_machine_reboot\":%s,"
        "\"verify_server_digest\":%s,\"accept_unsigned\":[",
        g->command_window_ms / 1000, g->machine_reboot_window_ms / 1000,
        g->refuse_machine_reboot ? "true" : "false", g->verify_digest ? "true" : "false");
    const char *comma = "";
    for (int i = 0; i < wire::kServerMessageCount; i++) {
      if (!(g->accept_unsigned & (1u << i))) continue;
      put(&o, "%s%u", comma, (unsigned)wire::kServerMessages[i].type);
      comma = ",";
    }
    put(&o, "],\"lines\":[");
    bool first = true;
    for (const struct cli *cli : v.lines) {
      if (!first) put(&o, ",");
      first = false;
      json_line(&o, view_of(cli, v));
    }
    put(&o, "]}\n");
    return o.len;
  }
  title(&o, v);
  put(&o, "\n");
  const Widths w = widths_of(v);
  header(&o, w);
  put(&o, "\n");
  for (const struct cli *cli : v.lines) {
    row(&o, view_of(cli, v), w);
    put(&o, "\n");
  }
  for (const struct cli *cli : v.lines)
    if (note(&o, cli)) put(&o, "\n");
  return o.len;
}

namespace {

// A table line for the log: as it is when it fits one message, else in
// pieces cut at a blank (so that no cell is split), each after the first
// marked by a leading "+".  Only a row widened beyond the columns' own
// widths (a long server name, a counter wider than its column) is cut.
void emit_in_pieces(void (*emit)(const char *line), char *text) {
  char piece[LOG_MESSAGE_MAX + 1];
  const char *rest = text;
  bool first = true;
  while (strlen(rest) + (first ? 0 : 1) > LOG_MESSAGE_MAX) {
    size_t room = LOG_MESSAGE_MAX - (first ? 0 : 1);
    size_t cut = room;
    while (cut > 1 && rest[cut] != ' ') cut--;
    if (cut <= 1) cut = room;  // one cell wider than a message: cut where it must
    snprintf(piece, sizeof piece, "%s%.*s", first ? "" : "+", (int)cut, rest);
    emit(piece);
    rest += cut;
    first = false;
  }
  if (first) {
    emit(text);
    return;
  }
  snprintf(piece, sizeof piece, "+%s", rest);
  emit(piece);
}

}  // namespace

void status_report_lines(void (*emit)(const char *line), const struct status_view &v) {
  char buf[STATUS_ROW_MAX + kTextMax + 1];
  Out o = {buf, sizeof buf, 0};
  title(&o, v);
  emit(buf);
  o.len = 0;
  const Widths w = widths_of(v);
  header(&o, w);
  emit_in_pieces(emit, buf);
  for (const struct cli *cli : v.lines) {
    o.len = 0;
    row(&o, view_of(cli, v), w);
    emit_in_pieces(emit, buf);
  }
  for (const struct cli *cli : v.lines) {
    o.len = 0;
    if (note(&o, cli)) emit(buf);
  }
}
