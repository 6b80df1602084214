// The counters of each line, its session state and the state-change lines.
#include "app/line_stats.h"

#include <string.h>

#include "app/cli.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"

namespace {

constexpr int64_t kUsPerMs = 1000;

bool g_hint_given = false;

int seconds_between(int64_t from_us, int64_t to_us) {
  int64_t d = to_us - from_us;
  return d > 0 ? (int)(d / STATS_US_PER_SECOND) : 0;
}

// 1 while the last keep-alive has had its time to be answered and was not.
bool keepalive_unanswered(const struct line_stats *s, int64_t now) {
  return s->keepalive_sent && s->received == s->received_at_keepalive &&
         now - s->keepalive_us >= STATS_KEEPALIVE_ANSWER_MS * kUsPerMs;
}

// A wrong key, id or address looks the same from here: the server drops
// what it cannot check and answers nothing.  Said once per process.
void maybe_hint(struct cli *cli) {
  struct line_stats *s = &cli->stats;
  if (g_hint_given || s->given_up_run < STATS_HINT_GIVE_UPS) return;
  if (s->session != SESSION_SILENT && !keepalive_unanswered(s, line_stats_clock_us())) return;
  g_hint_given = true;
  DLOG_SEV(LOG_SEV_WARNING, "no answers from the server: check VOK_SVR, VOK_ID and VOK_KEY");
}

// Code i of the ring: two codes in three bytes, the even one in the low 12
// bits.
void put_rtt(struct line_stats *s, int i, uint16_t code) {
  uint8_t *p = s->rtt + i / 2 * 3;
  if (i % 2 == 0) {
    p[0] = (uint8_t)code;
    p[1] = (uint8_t)((p[1] & 0xf0) | (code >> 8));
  } else {
    p[1] = (uint8_t)((p[1] & 0x0f) | ((code & 0x0f) << 4));
    p[2] = (uint8_t)(code >> 4);
  }
}

uint16_t get_rtt(const struct line_stats *s, int i) {
  const uint8_t *p = s->rtt + i / 2 * 3;
  if (i % 2 == 0) return (uint16_t)(p[0] | (p[1] & 0x0f) << 8);
  return (uint16_t)(p[1] >> 4 | p[2] << 4);
}

void copy_text(char *out, size_t size, const char *text) {
  size_t n = strnlen(text, size - 1);
  memcpy(out, text, n);
  out[n] = 0;
}

}  // namespace

int64_t line_stats_clock_us(void) {
  struct timeval now;
  timer_last_now(&now);
  return stats_us_of(now);
}

int64_t line_stats_clock_now_us(void) {
  struct timeval now;
  timer_now(&now);
  return stats_us_of(now);
}

void line_stats_start(struct cli *cli) {
  struct line_stats *s = &cli->stats;
  memset(s, 0, sizeof *s);
  s->created_us = line_stats_clock_us();
  s->port = cli->local_port;
}

int line_stats_hint_given(void) { return g_hint_given ? 1 : 0; }

void line_stats_datagram_in(struct cli *cli) {
  struct line_stats *s = &cli->stats;
  s->received++;
  s->given_up_run = 0;
  if (s->session == SESSION_ANSWERING) return;
  if (s->session == SESSION_SILENT)
    DLOG_SEV(LOG_SEV_NOTICE, "cli%d server answering after %d s of silence", cli->id,
             seconds_between(s->silent_since_us, line_stats_clock_us()));
  else
    DLOG_SEV(LOG_SEV_NOTICE, "cli%d server answering", cli->id);
  s->session = SESSION_ANSWERING;
}

void line_stats_datagram_done(struct cli *cli) { cli->stats.last_rx_us = line_stats_clock_us(); }

void line_stats_request(struct cli *cli) {
  cli->stats.sim_requests++;
  cli->stats.request_us = line_stats_clock_us();
}

void line_stats_answer(struct cli *cli) {
  struct line_stats *s = &cli->stats;
  s->sim_answers++;
  if (!s->request_us) return;  // an answer nobody asked for (an ATR after a reset)
  int64_t units = (line_stats_clock_us() - s->request_us + STATS_RTT_UNIT_US / 2) / STATS_RTT_UNIT_US;
  if (units < 0) units = 0;
  if (units > UINT16_MAX) units = UINT16_MAX;
  put_rtt(s, s->rtt_next, line_stats_rtt_code((uint32_t)units));
  s->rtt_next = (uint8_t)(s->rtt_next + 1);  // wraps at 256, the ring's size
  if (s->rtt_count < STATS_RTT_RING) s->rtt_count++;
  s->request_us = 0;
}

void line_stats_given_up(struct cli *cli) {
  struct line_stats *s = &cli->stats;
  s->given_up++;
  s->given_up_run++;
  s->request_us = 0;
  DLOG_SEV(LOG_SEV_WARNING, "cli %d SIM request given up after %d resends", cli->id,
           CLI_SIM_MAX_RETRIES);
  maybe_hint(cli);
}

void line_stats_request_cleared(struct cli *cli) { cli->stats.request_us = 0; }

void line_stats_keepalive(struct cli *cli) {
  struct line_stats *s = &cli->stats;
  // Nothing is asked of a server that is unknown, or while the line is down.
  if (cli->down || !cli_server_known(cli)) return;
  int64_t now = line_stats_clock_us();
  if (s->keepalive_sent && s->received == s->received_at_keepalive &&
      s->session != SESSION_SILENT) {
    s->session = SESSION_SILENT;
    s->silent_since_us = s->last_rx_us ? s->last_rx_us : s->created_us;
    DLOG_SEV(LOG_SEV_WARNING, "cli%d server silent for %d s", cli->id,
             seconds_between(s->silent_since_us, now));
    maybe_hint(cli);
  }
  s->keepalive_sent = 1;
  s->received_at_keepalive = s->received;
  s->keepalive_us = now;
}

void line_stats_port_changed(struct cli *cli) {
  struct line_stats *s = &cli->stats;
  s->port_changes++;
  DLOG_SEV(LOG_SEV_WARNING, "cli%d local port %d -> %d: no keep-alive answer for %d s", cli->id,
           s->port, cli->local_port, CLI_PORT_CHANGE_MS / 1000);
  s->port = cli->local_port;
}

void line_stats_gsm_status(struct cli *cli, const char *status) {
  if (!cli) return;
  struct line_stats *s = &cli->stats;
  s->gsm_known = status != nullptr;
  copy_text(s->gsm_status, sizeof s->gsm_status, status ? status : "");
  // Logged in: the next restart request starts a new outage and is logged.
  if (status && strcmp(status, "LOGIN") == 0) s->restart_word[0] = 0;
}

void line_stats_monitor_restart(struct cli *cli, const char *word) {
  if (!cli) return;
  struct line_stats *s = &cli->stats;
  s->monitor_restarts++;
  // The monitor repeats its request every period while the module stays
  // out: one line per word and status, the rest is in the counter.
  if (strcmp(s->restart_word, word) == 0 && strcmp(s->restart_status, s->gsm_status) == 0) return;
  copy_text(s->restart_word, sizeof s->restart_word, word);
  copy_text(s->restart_status, sizeof s->restart_status, s->gsm_status);
  DLOG_SEV(LOG_SEV_WARNING, "cli%d monitor asks for a module restart (%s): LINE%d_GSM_STATUS is %s",
           cli->id, word, cli->line, s->gsm_known ? s->gsm_status : "(none)");
}

void line_stats_serial_lost(struct cli *cli, int port) {
  if (!cli || cli->stats.serial_lost) return;
  cli->stats.serial_lost = 1;
  cli->stats.serial_lost_us = line_stats_clock_us();
  DLOG_SEV(LOG_SEV_WARNING, "cli%d serial port /dev/ttyS%d lost", cli->id, port);
}

void line_stats_serial_back(struct cli *cli, int port) {
  if (!cli || !cli->stats.serial_lost) return;
  cli->stats.serial_lost = 0;
  DLOG_SEV(LOG_SEV_NOTICE, "cli%d serial port /dev/ttyS%d back after %d s", cli->id, port,
           seconds_between(cli->stats.serial_lost_us, line_stats_clock_us()));
}

void line_stats_from_module(struct cli *cli, int count) {
  if (cli && count > 0) cli->stats.from_module += (uint64_t)count;
}

int line_stats_to_module(struct cli *cli, int written) {
  if (cli && written > 0) cli->stats.to_module += (uint64_t)written;
  return written;
}

// Below STATS_RTT_EXACT a code is the value itself; above, 2048 + 256 e + m
// stands for (256 + m) << (e + 3): 8 bits of mantissa, rounded to nearest.
uint16_t line_stats_rtt_code(uint32_t units) {
  if (units > UINT16_MAX) units = UINT16_MAX;
  if (units < STATS_RTT_EXACT) return (uint16_t)units;
  int e = 0;
  while ((units >> (e + 3)) >= 512) e++;
  uint32_t m = (units + (1u << (e + 2))) >> (e + 3);
  if (m == 512) {
    m = 256;
    e++;
  }
  return (uint16_t)(STATS_RTT_EXACT + 256 * e + (m - 256));
}

uint32_t line_stats_rtt_units(uint16_t code) {
  if (code < STATS_RTT_EXACT) return code;
  int e = (code - STATS_RTT_EXACT) >> 8;
  uint32_t v = (256u + ((code - STATS_RTT_EXACT) & 255u)) << (e + 3);
  return v > UINT16_MAX ? UINT16_MAX : v;  // as saturated as what was kept
}

void line_stats_rtt(const struct line_stats *stats, struct rtt_summary *out) {
  memset(out, 0, sizeof *out);
  int n = stats->rtt_count;
  if (n == 0) return;
  // Asked for rarely: a sorted copy is cheap enough (256 values at most).
  // The ring's slots in use are 0 .. n-1 (it is full once it has wrapped).
  uint16_t v[STATS_RTT_RING];
  for (int i = 0; i < n; i++) v[i] = get_rtt(stats, i);
  for (int i = 1; i < n; i++) {
    uint16_t x = v[i];
    int j = i;
    for (; j > 0 && v[j - 1] > x; j--) v[j] = v[j - 1];
    v[j] = x;
  }
  // Nearest rank: the smallest value with at least p % of the values at or
  // below it.  Codes sort as their values do.
  int median = (n * 50 + 99) / 100;
  int p99 = (n * 99 + 99) / 100;
  out->count = n;
  out->median_us = (int64_t)line_stats_rtt_units(v[median - 1]) * STATS_RTT_UNIT_US;
  out->p99_us = (int64_t)line_stats_rtt_units(v[p99 - 1]) * STATS_RTT_UNIT_US;
  out->max_us = (int64_t)line_stats_rtt_units(v[n - 1]) * STATS_RTT_UNIT_US;
}
