// The digest check, the command gate, the budgets of replies and unasked
// SIM data, and the command log lines of the server's datagrams.
#include "app/server_guard.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/cli.h"
#include "app/proto.h"
#include "lib/app/options.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"
#include "lib/util/md5.h"

namespace {

constexpr int64_t kUsPerMs = 1000;

// The rows that verification would drop for want of a digest, as bits of
// guard_options::accept_unsigned.
constexpr uint32_t unsigned_rows() {
  uint32_t bits = 0;
  for (int i = 0; i < wire::kServerMessageCount; i++)
    if (wire::kServerMessages[i].digest == wire::Digest::kNone) bits |= 1u << i;
  return bits;
}
constexpr uint32_t kUnsignedRows = unsigned_rows();

int row_of(const wire::ServerMessage *m) { return (int)(m - wire::kServerMessages); }

guard_options g_options = {GUARD_COMMAND_WINDOW_S * 1000, GUARD_MACHINE_REBOOT_WINDOW_S * 1000,
                           false, false};
// When a machine reboot last passed on any line; -1: never.
int64_t g_machine_reboot_us = -1;

int slot_of(uint16_t type) { return wire::gated_slot(type); }

const char *slot_name(int slot) { return wire::gated_row(slot).name; }

int64_t clock_us() {
  struct timeval now;
  timer_now(&now);
  return (int64_t)now.tv_sec * 1000000 + now.tv_usec;
}

// A budget of `rate` a second in bursts of as many, kept as the time at
// which it is full again (-1: full): each use moves it on by one interval,
// and it may lie at most a burst ahead of now.  True when all n fit.
bool take_budget(int64_t *full_us, int rate, int n) {
  const int64_t interval = 1000000 / rate;
  int64_t now = clock_us();
  int64_t due = *full_us > now ? *full_us : now;
  int64_t after = due + (int64_t)n * interval;
  if (after - now > (int64_t)rate * interval) return false;
  *full_us = after;
  return true;
}

// Whole seconds from 0 to GUARD_WINDOW_MAX_S, blanks around them allowed;
// -1 for anything else.
long long window_seconds(const char *text) {
  const char *p = text;
  while (isspace((unsigned char)*p)) p++;
  if (!isdigit((unsigned char)*p)) return -1;
  char *end = nullptr;
  unsigned long long v = strtoull(p, &end, 10);
  while (isspace((unsigned char)*end)) end++;
  if (*end != '\0' || v > (unsigned long long)GUARD_WINDOW_MAX_S) return -1;
  return (long long)v;
}

// The option's window in milliseconds (the default without the option), or
// -1 (logged).
int window_option(const char *name, int default_s) {
  const char *text = app_getopt(name, 0);
  if (!text) return default_s * 1000;
  long long s = window_seconds(text);
  if (s < 0) {
    DLOG("option \"%s\" refused: \"%.40s\" is not a number of seconds from 0 to %d", name, text,
         GUARD_WINDOW_MAX_S);
    return -1;
  }
  return (int)(s * 1000);
}

// "43, 44" of the types in bits (rows of kServerMessages).
void types_text(uint32_t bits, char *out, size_t size) {
  size_t len = 0;
  out[0] = 0;
  for (int i = 0; i < wire::kServerMessageCount; i++) {
    if (!(bits & (1u << i))) continue;
    int n = snprintf(out + len, size - len, "%s%u", len ? ", " : "",
                     (unsigned)wire::kServerMessages[i].type);
    if (n < 0 || (size_t)n >= size - len) break;
    len += (size_t)n;
  }
}

// "accept-unsigned": type numbers separated by commas (blanks around
// them allowed), each one that verification drops for want of a digest.
// The rows' bits, or -1 (logged).
long long accept_option() {
  const char *text = app_getopt("accept-unsigned", 0);
  if (!text) return 0;
  uint32_t bits = 0;
  const char *p = text;
  for (;;) {
    while (isspace((unsigned char)*p)) p++;
    const char *start = p;
    unsigned long long type = 0;
    while (isdigit((unsigned char)*p) && type <= 0xffff) type = type * 10 + (unsigned)(*p++ - '0');
    const wire::ServerMessage *m =
        p > start && type <= 0xffff ? wire::find_server_message((uint16_t)type) : nullptr;
    while (isspace((unsigned char)*p)) p++;
    if (!m || m->digest != wire::Digest::kNone || (*p && *p != ',')) {
      char allowed[64];
      types_text(kUnsignedRows, allowed, sizeof allowed);
      DLOG("option \"accept-unsigned\" refused: \"%.40s\" is not a list of the types that "
           "cannot be checked (%s), separated by commas", text, allowed);
      return -1;
    }
    bits |= 1u << row_of(m);
    if (!*p) return bits;
    p++;  // the comma
  }
}

// FNV-1a of the datagram's bytes: enough to tell the server's copy of a
// command (the same bytes) from another command of its type.
uint32_t hash_of(const unsigned char *buf, int n) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < n; i++) h = (h ^ buf[i]) * 16777619u;
  return h;
}

// Compares in time that does not depend on where the first difference is.
bool same_digest(const unsigned char *a, const unsigned char *b) {
  unsigned char diff = 0;
  for (int i = 0; i < MD5_DIGEST_LENGTH_BYTES; i++) diff |= (unsigned char)(a[i] ^ b[i]);
  return diff == 0;
}

void digest_of(const struct cli *cli, int32_t seq, unsigned char out[MD5_DIGEST_LENGTH_BYTES]) {
  char text[PROTO_DIGEST_TEXT_MAX + 1];
  int len = proto_digest_text(text, cli->key, seq, cli->id);
  MD5(text, (uint32_t)len, out);
  explicit_bzero(text, sizeof text);  // it begins with the key
}

// "SIM change 2, machine reboot 1": the counts not yet logged, which are
// cleared.  Empty when there are none.
void take_unlogged(struct guard_state *g, char *out, size_t size) {
  size_t len = 0;
  out[0] = 0;
  for (int i = 0; i < GUARD_COMMANDS; i++) {
    if (!g->unlogged[i]) continue;
    int n = snprintf(out + len, size - len, "%s%s %u", len ? ", " : "", slot_name(i),
                     g->unlogged[i]);
    if (n < 0 || (size_t)n >= size - len) break;
    len += (size_t)n;
    g->unlogged[i] = 0;
  }
}

// "10 s", or "(off)" for a window of 0.
void window_text(char *out, size_t size, int ms) {
  if (ms > 0) snprintf(out, size, "%d s", ms / 1000);
  else snprintf(out, size, "(off)");
}

// Logs what was dropped since the last such line.  False when there was
// nothing.
bool log_summary(struct cli *cli) {
  struct guard_state *g = &cli->guard;
  char held[256];
  take_unlogged(g, held, sizeof held);
  bool any = held[0] != 0 || g->refused_unlogged != 0;
  if (held[0]) {
    char line_window[16], gateway_window[16];
    window_text(line_window, sizeof line_window, g_options.command_window_ms);
    window_text(gateway_window, sizeof gateway_window, g_options.machine_reboot_window_ms);
    DLOG_SEV(LOG_SEV_WARNING,
             "cli%d commands held back: %s (one of a type per line every %s, a machine reboot "
             "per gateway every %s)",
             cli->id, held, line_window, gateway_window);
  }
  if (g->refused_unlogged)
    DLOG_SEV(LOG_SEV_WARNING, "cli%d machine reboot refused %u times (refuse-machine-reboot)",
             cli->id, g->refused_unlogged);
  if (g->unsigned_unlogged)
    DLOG_SEV(LOG_SEV_WARNING,
             "cli%d unsigned commands dropped %u times (their digest cannot be checked; "
             "verify-server-digest drops them unless accept-unsigned names their type)",
             cli->id, g->unsigned_unlogged);
  if (g->unasked_unlogged)
    DLOG_SEV(LOG_SEV_WARNING,
             "cli%d unasked SIM data dropped %u times (at most %d a second delivered while no "
             "request is pending)",
             cli->id, g->unasked_unlogged, g_options.unasked_rate);
  any = any || g->unsigned_unlogged || g->unasked_unlogged;
  g->refused_unlogged = 0;
  g->unsigned_unlogged = 0;
  g->unasked_unlogged = 0;
  return any;
}

// Something was dropped (held back, refused, unsigned, unasked): said at
// once unless a summary was written less than GUARD_SUMMARY_MS ago; the
// timer then says it later.
void note_dropped(struct cli *cli) {
  if (cli->guard_timer && timer_armed(cli->guard_timer)) return;
  log_summary(cli);
  if (cli->guard_timer) start_timer(cli->guard_timer, -1);
}

void log_repeats(struct cli *cli) {
  struct guard_state *g = &cli->guard;
  int slot = g->last_logged >= 0 ? slot_of((uint16_t)g->last_logged) : -1;
  if (slot >= 0 && g->repeats)
    DLOG("cli%d %s repeated %u times", cli->id, slot_name(slot), g->repeats);
  g->repeats = 0;
}

}  // namespace

int server_guard_configure(void) {
  guard_options o = g_options;
  o.command_window_ms = window_option("command-window", GUARD_COMMAND_WINDOW_S);
  o.machine_reboot_window_ms = window_option("machine-reboot-window", GUARD_MACHINE_REBOOT_WINDOW_S);
  o.refuse_machine_reboot = app_getopt("refuse-machine-reboot", 0) != nullptr;
  o.verify_digest = app_getopt("verify-server-digest", 0) != nullptr;
  long long accepted = accept_option();
  if (o.command_window_ms < 0 || o.machine_reboot_window_ms < 0 || accepted < 0) return -1;
  o.accept_unsigned = (uint32_t)accepted;
  g_options = o;
  return 0;
}

const struct guard_options *server_guard_options(void) { return &g_options; }

void server_guard_set_options(const struct guard_options *options) {
  g_options = *options;
  g_machine_reboot_us = -1;
}

void server_guard_start(struct cli *cli) {
  struct guard_state *g = &cli->guard;
  memset(g, 0, sizeof *g);
  for (int64_t &t : g->passed_us) t = -1;
  g->reply_due_us = -1;
  g->unasked_due_us = -1;
  g->last_logged = -1;
  digest_of(cli, cli->id, g->id_digest);
}

namespace {

// The digest of a type that carries one, counted: true when it is the one
// the key gives.  The record's header is zero beyond the received bytes, so
// a short datagram fails.
bool digest_good(struct cli *cli, const wire::ServerDatagram &d) {
  int32_t seq = d.head.seq;
  const unsigned char *got = d.header + wire::kDigest.offset;
  bool ok;
  if (seq == cli->id) {
    ok = same_digest(got, cli->guard.id_digest);
  } else {
    unsigned char want[MD5_DIGEST_LENGTH_BYTES];
    digest_of(cli, seq, want);
    ok = same_digest(got, want);
  }
  if (ok) cli->stats.digest_ok++;
  else cli->stats.digest_bad++;
  return ok;
}

// The gate, for a gated command that has passed the digest check.
enum guard_verdict gate(struct cli *cli, uint16_t type, int slot, const unsigned char *buf, int n) {
  struct guard_state *g = &cli->guard;
  bool machine = type == MSG_MACHINE_REBOOT;
  if (machine && g_options.refuse_machine_reboot) {
    cli->stats.refused++;
    g->refused_unlogged++;
    note_dropped(cli);
    return GUARD_REFUSED;
  }
  int64_t now = clock_us();
  int64_t last = g->passed_us[slot];
  bool held = g_options.command_window_ms > 0 && last >= 0 &&
              now - last < g_options.command_window_ms * kUsPerMs;
  held = held || (machine && g_options.machine_reboot_window_ms > 0 && g_machine_reboot_us >= 0 &&
                  now - g_machine_reboot_us < g_options.machine_reboot_window_ms * kUsPerMs);
  uint32_t hash = hash_of(buf, n);
  if (held) {
    if (g->copy_due[slot] && hash == g->passed_hash[slot] && now - last <= GUARD_COPY_MS * kUsPerMs) {
      g->copy_due[slot] = 0;
      return GUARD_COPY;
    }
    cli->stats.held[slot]++;
    g->unlogged[slot]++;
    note_dropped(cli);
    return GUARD_HELD;
  }
  g->passed_us[slot] = now;
  g->copy_due[slot] = 1;
  g->passed_hash[slot] = hash;
  if (machine) g_machine_reboot_us = now;
  cli->stats.commands++;
  return GUARD_PASS;
}

}  // namespace

enum guard_verdict server_guard_check(struct cli *cli, const wire::ServerDatagram &d) {
  const wire::ServerMessage *m = d.m;
  uint16_t type = d.head.type;
  struct guard_state *g = &cli->guard;
  // A type the server does not send is checked as one that carries a digest.
  if ((!m || m->digest == wire::Digest::kSigned) && !digest_good(cli, d) &&
      g_options.verify_digest)
    return GUARD_FORGED;
  if (m && m->digest == wire::Digest::kNone && g_options.verify_digest &&
      !(g_options.accept_unsigned & (1u << row_of(m)))) {
    cli->stats.unsigned_dropped++;
    g->unsigned_unlogged++;
    note_dropped(cli);
    return GUARD_UNSIGNED;
  }
  if (!m || d.len < m->min_len) return GUARD_IGNORED;
  if (m->act == wire::Action::kSimData && g_options.unasked_rate > 0 &&
      !timer_armed(cli->sim_timer) && !take_budget(&g->unasked_due_us, g_options.unasked_rate, 1)) {
    cli->stats.unasked_dropped++;
    g->unasked_unlogged++;
    note_dropped(cli);
    return GUARD_UNASKED;
  }
  int slot = m->gated ? slot_of(type) : -1;
  return slot < 0 ? GUARD_PASS : gate(cli, type, slot, d.bytes, d.len);
}

void server_guard_unsigned_text(const struct guard_options *options, bool accepted, char *out,
                                size_t size) {
  uint32_t bits = options->accept_unsigned & kUnsignedRows;
  if (size) types_text(accepted ? bits : kUnsignedRows & ~bits, out, size);
}

bool server_guard_log_wanted(struct cli *cli, uint16_t type) {
  struct guard_state *g = &cli->guard;
  if (g->last_logged == (int)type) {
    g->repeats++;
    return false;
  }
  log_repeats(cli);
  g->last_logged = type;
  return true;
}

void server_guard_module_login(struct cli *cli) {
  log_repeats(cli);
  cli->guard.last_logged = -1;
}

bool server_guard_reply(struct cli *cli, int datagrams) {
  if (take_budget(&cli->guard.reply_due_us, GUARD_REPLY_RATE, datagrams)) return true;
  cli->stats.limited += (uint32_t)datagrams;
  return false;
}

void server_guard_summary(void *object) {
  struct cli *cli = (struct cli *)object;
  if (!log_summary(cli)) stop_timer(cli->guard_timer);
}

int server_guard_slot_type(int slot) {
  return slot >= 0 && slot < GUARD_COMMANDS ? wire::gated_row(slot).type : -1;
}

const char *server_guard_slot_name(int slot) {
  return slot >= 0 && slot < GUARD_COMMANDS ? slot_name(slot) : nullptr;
}
