// The status table and its JSON form, both rendered from one table of
// columns (kColumns): a field of the report is one line there.
#include "app/status_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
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

using Getter = void (*)(const LineView &l, Value *v);

// ---- the values -------------------------------------------------------------

template <uint32_t line_stats::*field>
void counter(const LineView &l, Value *v) { v->set_count(l.s->*field); }

// Bytes over the serial link: none in line mode.
template <uint64_t line_stats::*field>
void serial_bytes(const LineView &l, Value *v) {
  if (l.cli->uart) v->set_count(l.s->*field);
}

// Commands held back by the gate: all of them (the table), or those of one
// gated type (JSON, by slot).
void held_total(const LineView &l, Value *v) {
  uint64_t n = 0;
  for (uint32_t h : l.s->held) n += h;
  v->set_count(n);
}

template <int slot>
void held_of(const LineView &l, Value *v) { v->set_count(l.s->held[slot]); }

// A round-trip figure: none before the first exchange.
template <int64_t rtt_summary::*field>
void rtt_ms(const LineView &l, Value *v) {
  if (l.rtt.count) v->set_us(Value::kMs, l.rtt.*field);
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

// Every field of the report, in its order.  `header` and `width` place it in
// the table (a negative width: left-aligned; a text is cut to the width,
// unless the column `fits`: then it is as wide as the longest of the
// report's values, and none is cut), `key` in the JSON object, inside the
// object `group` when one is named.  A field without a header is JSON's
// alone, one without a key the table's.
struct Column {
  const char *header;
  int width;
  const char *key;
  const char *group;
  Getter get;
  bool fits = false;
};

// The columns before the held-back counts by type, and after them.
constexpr Column kLeadColumns[] = {
    {"line", 4, "line", nullptr, line_number},
    {"id", 6, "id", nullptr, line_id},
    {"mode", -11, nullptr, nullptr, mode_word},
    {nullptr, 0, "mode", nullptr, mode_name},
    {nullptr, 0, "serial_port", nullptr, serial_port},
    {nullptr, 0, "serial_up", nullptr, serial_up},
    {nullptr, 0, "telephony_link", nullptr, telephony_link},
    {"server", -21, "server", nullptr, server, true},
    {nullptr, 0, "server_resolved", nullptr, server_resolved},
    {"local", 5, "local_port", nullptr, local_port},
    {"session", -9, "session", nullptr, session},
    {"since", -9, "silent_since", nullptr, silent_since},
    {nullptr, 0, "silent_for_s", nullptr, silent_for},
    {"last", 6, "last_answer_s", nullptr, last_answer},
    {"req", 7, "sim_requests", nullptr, counter<&line_stats::sim_requests>},
    {"ans", 7, "sim_answers", nullptr, counter<&line_stats::sim_answers>},
    {"resend", 6, "resends", nullptr, counter<&line_stats::resends>},
    {"gaveup", 6, "given_up", nullptr, counter<&line_stats::given_up>},
    {"dups", 5, "duplicates", nullptr, counter<&line_stats::duplicates>},
    {"badsrc", 6, "bad_source", nullptr, counter<&line_stats::bad_source>},
    {"badmagic", 8, "bad_magic", nullptr, counter<&line_stats::bad_magic>},
    {"ports", 5, "port_changes", nullptr, counter<&line_stats::port_changes>},
    {nullptr, 0, "count", "rtt_ms", rtt_count},
    {"rtt-med", 7, "median", "rtt_ms", rtt_ms<&rtt_summary::median_us>},
    {"rtt-p99", 7, "p99", "rtt_ms", rtt_ms<&rtt_summary::p99_us>},
    {"rtt-max", 7, "max", "rtt_ms", rtt_ms<&rtt_summary::max_us>},
    {"gsm", -12, "gsm_status", nullptr, gsm_status, true},
    {"restarts", 8, "monitor_restarts", nullptr, counter<&line_stats::monitor_restarts>},
    {"to-mod", 9, "to_module_bytes", nullptr, serial_bytes<&line_stats::to_module>},
    {"from-mod", 9, "from_module_bytes", nullptr, serial_bytes<&line_stats::from_module>},
    {"sig-ok", 7, "digest_ok", nullptr, counter<&line_stats::digest_ok>},
    {"sig-bad", 7, "digest_bad", nullptr, counter<&line_stats::digest_bad>},
    {nullptr, 0, "unsigned_dropped", nullptr, counter<&line_stats::unsigned_dropped>},
    {"unasked", 7, "unasked_sim_data", nullptr, counter<&line_stats::unasked>},
    {nullptr, 0, "unasked_sim_data_dropped", nullptr, counter<&line_stats::unasked_dropped>},
    {nullptr, 0, "commands", nullptr, counter<&line_stats::commands>},
    {"held", 6, nullptr, nullptr, held_total},
};

constexpr Column kTailColumns[] = {
    {"refused", 7, "machine_reboots_refused", nullptr, counter<&line_stats::refused>},
    {"limited", 7, "replies_limited", nullptr, counter<&line_stats::limited>},
};

// JSON's "held_back" object: one member per slot of the gate, named by its
// row's key in the message table (app/server_messages.h).
template <size_t... slot>
constexpr std::array<Column, sizeof...(slot)> held_columns(std::index_sequence<slot...>) {
  return {Column{nullptr, 0, wire::gated_row((int)slot).key, "held_back", held_of<(int)slot>}...};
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
    if (!kColumns[i].header) continue;
    put_cell(o, w.of[i], kColumns[i].header, first);
    first = false;
  }
}

void row(Out *o, const LineView &l, const Widths &w) {
  bool first = true;
  for (int i = 0; i < kColumnCount; i++) {
    const Column &c = kColumns[i];
    if (!c.header) continue;
    Value v;
    c.get(l, &v);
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
      c.get(view_of(cli, v), &val);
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
    if (kColumns[i].header && now > own) extra += (size_t)(now - own);
  }
  return extra;
}

void json_line(Out *o, const LineView &l) {
  const char *open = nullptr;  // the group whose object is open
  bool first = true;           // no member before this one at its level
  put_str(o, "{");
  for (const Column &c : kColumns) {
    if (!c.key) continue;
    if (open && !(c.group && strcmp(open, c.group) == 0)) {
      put_str(o, "}");
      open = nullptr;
    }
    if (!first) put_str(o, ",");
    first = false;
    if (c.group && !open) {
      put_str(o, "\"");
      put_str(o, c.group);
      put_str(o, "\":{");
      open = c.group;
    }
    put_str(o, "\"");
    put_str(o, c.key);
    put_str(o, "\":");
    Value v;
    c.get(l, &v);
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
  return {c.header, c.key, c.group};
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

void status_report_lines(void (*emit)(const char *line), const struct status_view &v) {
  char buf[STATUS_ROW_MAX + kTextMax + 1];
  Out o = {buf, sizeof buf, 0};
  title(&o, v);
  emit(buf);
  o.len = 0;
  const Widths w = widths_of(v);
  header(&o, w);
  emit(buf);
  for (const struct cli *cli : v.lines) {
    o.len = 0;
    row(&o, view_of(cli, v), w);
    emit(buf);
  }
  for (const struct cli *cli : v.lines) {
    o.len = 0;
    if (note(&o, cli)) emit(buf);
  }
}
