// The status table and its JSON form.
#include "status_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "app/callback.h"
#include "cli.h"
#include "line_stats.h"
#include "uart.h"

namespace {

constexpr int64_t kUsPerSecond = 1000000;
constexpr size_t kTitleMax = 160;
constexpr size_t kJsonHeadMax = 256;
constexpr size_t kNoteMax = 96;  // one note below the rows, with its line end
constexpr int kServerWidth = 21;
constexpr int kGsmWidth = 12;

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

// A text in JSON quotes: quote, backslash and every byte outside printable
// ASCII escaped, so that the result is valid whatever a setting holds.
void put_json_text(Out *o, const char *s) {
  put(o, "\"");
  for (; *s; s++) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\')
      put(o, "\\%c", c);
    else if (c < 0x20 || c >= 0x7f)
      put(o, "\\u%04x", c);
    else
      put(o, "%c", c);
  }
  put(o, "\"");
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

void server_text(const struct cli *cli, char *out, size_t size) {
  if (!cli_server_known(cli)) {
    snprintf(out, size, "unresolved %s", cli->server ? cli->server : "");
    return;
  }
  const struct sockaddr_in *a = (const struct sockaddr_in *)&cli->server_addr;
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  snprintf(out, size, "%s:%u", ip, (unsigned)ntohs(a->sin_port));
}

const char *mode_text(const struct cli *cli) {
  if (!cli->uart) return "line";
  return cli->stats.serial_lost ? "serial-lost" : "serial";
}

const char *session_text(int session) {
  switch (session) {
    case SESSION_ANSWERING: return "answering";
    case SESSION_SILENT: return "silent";
    default: return "waiting";
  }
}

// "42s", "3m05s", "2h10m", "4d03h".
void age_text(char *out, size_t size, int64_t us) {
  long long s = us > 0 ? us / kUsPerSecond : 0;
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

// Wall-clock seconds of a time on the timers' clock.
int64_t wall_of(int64_t us, int64_t now_us, int64_t wall_s) {
  return wall_s - (now_us - us) / kUsPerSecond;
}

void ms_text(char *out, size_t size, int64_t us, int count) {
  if (count == 0)
    snprintf(out, size, "-");
  else
    snprintf(out, size, "%.1f", (double)us / 1000.0);
}

void title(Out *o, int64_t now_us, int64_t wall_s, int64_t started_us) {
  char when[32], up[16];
  utc_text(when, sizeof when, wall_s, "%Y-%m-%dT%H:%M:%SZ");
  age_text(up, sizeof up, now_us - started_us);
  int n = line_stats_channel_count();
  put(o, "vok_module status at %s: %d line%s, up %s, pid %d", when, n, n == 1 ? "" : "s", up,
      (int)getpid());
}

const char kRowFormat[] =
    "%4s %6s %-11s %-21s %5s %-9s %-9s %6s %7s %7s %6s %6s %5s %6s %8s %5s %7s %7s %7s %-12s "
    "%8s %9s %9s";

void header(Out *o) {
  put(o, kRowFormat, "line", "id", "mode", "server", "local", "session", "since", "last", "req",
      "ans", "resend", "gaveup", "dups", "badsrc", "badmagic", "ports", "rtt-med", "rtt-p99",
      "rtt-max", "gsm", "restarts", "to-mod", "from-mod");
}

void row(Out *o, const struct cli *cli, int64_t now_us, int64_t wall_s) {
  const struct line_stats *s = &cli->stats;
  char line[12], id[12], server[64], srv[kServerWidth + 1], port[12], since[16], last[16];
  char req[12], ans[12], resend[12], gaveup[12], dups[12], badsrc[12], badmagic[12], ports[12];
  char med[16], p99[16], max[16], gsm[kGsmWidth + 1], restarts[12], to[24], from[24];
  snprintf(line, sizeof line, "%d", cli->line);
  snprintf(id, sizeof id, "%d", (int)cli->id);
  server_text(cli, server, sizeof server);
  table_text(srv, sizeof srv, server, kServerWidth);
  snprintf(port, sizeof port, "%d", cli->local_port);
  if (s->session == SESSION_SILENT)
    utc_text(since, sizeof since, wall_of(s->silent_since_us, now_us, wall_s), "%H:%M:%SZ");
  else
    snprintf(since, sizeof since, "-");
  if (s->last_rx_us)
    age_text(last, sizeof last, now_us - s->last_rx_us);
  else
    snprintf(last, sizeof last, "-");
  snprintf(req, sizeof req, "%u", s->sim_requests);
  snprintf(ans, sizeof ans, "%u", s->sim_answers);
  snprintf(resend, sizeof resend, "%u", s->resends);
  snprintf(gaveup, sizeof gaveup, "%u", s->given_up);
  snprintf(dups, sizeof dups, "%u", s->duplicates);
  snprintf(badsrc, sizeof badsrc, "%u", s->bad_source);
  snprintf(badmagic, sizeof badmagic, "%u", s->bad_magic);
  snprintf(ports, sizeof ports, "%u", s->port_changes);
  struct rtt_summary r;
  line_stats_rtt(s, &r);
  ms_text(med, sizeof med, r.median_us, r.count);
  ms_text(p99, sizeof p99, r.p99_us, r.count);
  ms_text(max, sizeof max, r.max_us, r.count);
  table_text(gsm, sizeof gsm, s->gsm_known ? s->gsm_status : "-", kGsmWidth);
  snprintf(restarts, sizeof restarts, "%u", s->monitor_restarts);
  if (cli->uart) {
    snprintf(to, sizeof to, "%llu", (unsigned long long)s->to_module);
    snprintf(from, sizeof from, "%llu", (unsigned long long)s->from_module);
  } else {
    snprintf(to, sizeof to, "-");
    snprintf(from, sizeof from, "-");
  }
  put(o, kRowFormat, line, id, mode_text(cli), srv, port, session_text(s->session), since, last,
      req, ans, resend, gaveup, dups, badsrc, badmagic, ports, med, p99, max, gsm, restarts, to,
      from);
}

// Below the rows: what a row cannot show.  A line whose telephony socket
// is not bound (callback.h) gets one note.
bool note(Out *o, const struct cli *cli) {
  if (callback_linked(cli)) return false;
  put(o, "line %d: no telephony link (/tmp/.vok_cli%d cannot be bound; bound again every %d s)",
      cli->line, cli->line, CALLBACK_BIND_RETRY_MS / 1000);
  return true;
}

void json_ms(Out *o, const char *name, int64_t us) { put(o, "\"%s\":%.1f", name, (double)us / 1000.0); }

void json_line(Out *o, const struct cli *cli, int64_t now_us, int64_t wall_s) {
  const struct line_stats *s = &cli->stats;
  char server[64];
  server_text(cli, server, sizeof server);
  put(o, "{\"line\":%d,\"id\":%d,\"mode\":\"%s\",\"telephony_link\":%s,", cli->line,
      (int)cli->id, cli->uart ? "serial" : "line", callback_linked(cli) ? "true" : "false");
  if (cli->uart)
    put(o, "\"serial_port\":\"/dev/ttyS%d\",\"serial_up\":%s,", cli->uart->port,
        s->serial_lost ? "false" : "true");
  else
    put(o, "\"serial_port\":null,\"serial_up\":null,");
  put(o, "\"server\":");
  put_json_text(o, server);
  put(o, ",\"server_resolved\":%s,\"local_port\":%d,\"session\":\"%s\",",
      cli_server_known(cli) ? "true" : "false", cli->local_port, session_text(s->session));
  if (s->session == SESSION_SILENT) {
    char since[32];
    utc_text(since, sizeof since, wall_of(s->silent_since_us, now_us, wall_s),
             "%Y-%m-%dT%H:%M:%SZ");
    put(o, "\"silent_since\":\"%s\",\"silent_for_s\":%lld,", since,
        (long long)((now_us - s->silent_since_us) / kUsPerSecond));
  } else {
    put(o, "\"silent_since\":null,\"silent_for_s\":null,");
  }
  if (s->last_rx_us)
    put(o, "\"last_answer_s\":%.1f,", (double)(now_us - s->last_rx_us) / kUsPerSecond);
  else
    put(o, "\"last_answer_s\":null,");
  put(o,
      "\"sim_requests\":%u,\"sim_answers\":%u,\"resends\":%u,\"given_up\":%u,\"duplicates\":%u,"
      "\"bad_source\":%u,\"bad_magic\":%u,\"port_changes\":%u,",
      s->sim_requests, s->sim_answers, s->resends, s->given_up, s->duplicates, s->bad_source,
      s->bad_magic, s->port_changes);
  struct rtt_summary r;
  line_stats_rtt(s, &r);
  put(o, "\"rtt_ms\":{\"count\":%d", r.count);
  if (r.count) {
    put(o, ",");
    json_ms(o, "median", r.median_us);
    put(o, ",");
    json_ms(o, "p99", r.p99_us);
    put(o, ",");
    json_ms(o, "max", r.max_us);
  } else {
    put(o, ",\"median\":null,\"p99\":null,\"max\":null");
  }
  put(o, "},\"gsm_status\":");
  if (s->gsm_known)
    put_json_text(o, s->gsm_status);
  else
    put(o, "null");
  put(o, ",\"monitor_restarts\":%u,", s->monitor_restarts);
  if (cli->uart)
    put(o, "\"to_module_bytes\":%llu,\"from_module_bytes\":%llu}",
        (unsigned long long)s->to_module, (unsigned long long)s->from_module);
  else
    put(o, "\"to_module_bytes\":null,\"from_module_bytes\":null}");
}

}  // namespace

size_t status_report_size(int json) {
  size_t per_line = json ? (size_t)STATUS_JSON_LINE_MAX : STATUS_ROW_MAX + 1 + kNoteMax;
  return kTitleMax + kJsonHeadMax + STATUS_ROW_MAX + 1 +
         (size_t)line_stats_channel_count() * per_line + 1;
}

size_t status_report(char *out, size_t size, int json, int64_t now_us, int64_t wall_s,
                     int64_t started_us) {
  Out o = {out, size, 0};
  if (size == 0) return 0;
  out[0] = 0;
  int n = line_stats_channel_count();
  if (json) {
    char when[32];
    utc_text(when, sizeof when, wall_s, "%Y-%m-%dT%H:%M:%SZ");
    put(&o, "{\"service\":\"vok_module\",\"time\":\"%s\",\"pid\":%d,\"uptime_s\":%lld,\"lines\":[",
        when, (int)getpid(), (long long)((now_us - started_us) / kUsPerSecond));
    for (int i = 0; i < n; i++) {
      if (i) put(&o, ",");
      json_line(&o, line_stats_channel(i), now_us, wall_s);
    }
    put(&o, "]}\n");
    return o.len;
  }
  title(&o, now_us, wall_s, started_us);
  put(&o, "\n");
  header(&o);
  put(&o, "\n");
  for (int i = 0; i < n; i++) {
    row(&o, line_stats_channel(i), now_us, wall_s);
    put(&o, "\n");
  }
  for (int i = 0; i < n; i++)
    if (note(&o, line_stats_channel(i))) put(&o, "\n");
  return o.len;
}

void status_report_lines(void (*emit)(const char *line), int64_t now_us, int64_t wall_s,
                         int64_t started_us) {
  char buf[STATUS_ROW_MAX + 1];
  Out o = {buf, sizeof buf, 0};
  title(&o, now_us, wall_s, started_us);
  emit(buf);
  o.len = 0;
  header(&o);
  emit(buf);
  for (int i = 0; i < line_stats_channel_count(); i++) {
    o.len = 0;
    row(&o, line_stats_channel(i), now_us, wall_s);
    emit(buf);
  }
  for (int i = 0; i < line_stats_channel_count(); i++) {
    o.len = 0;
    if (note(&o, line_stats_channel(i))) emit(buf);
  }
}
