// Start-up: the settings of the remote-SIM service and one channel per line.
#include "app/channels.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/cli.h"
#include "app/proto.h"
#include "app/server_lookup.h"
#include "app/uart.h"
#include "lib/app/options.h"
#include "lib/log/log.h"
#include "lib/syscfg/syscfg.h"

const struct app_option vok_options[] = {
    {"timeout", 't', nullptr, OPT_STRING, "timeout"},
    {"help", 'h', nullptr, OPT_FLAG, "help"},
    {"version", 'V', nullptr, OPT_FLAG, "version"},
    {"check", 0, nullptr, OPT_FLAG, "check"},
    {"log-time", 0, nullptr, OPT_FLAG, "log-time"},
    {"syslog", 0, nullptr, OPT_FLAG, "syslog"},
    {"status-socket", 0, nullptr, OPT_STRING, "status-socket"},
    {"status-group", 0, nullptr, OPT_STRING, "status-group"},
    {"command-window", 0, nullptr, OPT_STRING, "command-window"},
    {"machine-reboot-window", 0, nullptr, OPT_STRING, "machine-reboot-window"},
    {"refuse-machine-reboot", 0, nullptr, OPT_FLAG, "refuse-machine-reboot"},
    {"verify-server-digest", 0, nullptr, OPT_FLAG, "verify-server-digest"},
    {"accept-unsigned", 0, nullptr, OPT_STRING, "accept-unsigned"},
    {"lock-file", 0, nullptr, OPT_STRING, "lock-file"},
    {"telephony-user", 0, nullptr, OPT_STRING, "telephony-user"},
    {"defaults", 0, nullptr, OPT_STRING, "defaults"},
    {nullptr, 0, nullptr, 0, nullptr},
};

const char *const vok_setting_names[VOK_SETTINGS_COUNT] = {"TELPORT", "VOK_SVR", "VOK_ID",
                                                          "VOK_KEY", "RMSIM"};

namespace {

enum { REASON_SIZE = 64 };

struct vok_settings *g_reading = nullptr;  // whose sources read_setting() notes

// getsyscfg() of the setting, noting where the value came from.
const char *read_setting(int which) {
  const char *value = getsyscfg(vok_setting_names[which]);
  if (g_reading) {
    g_reading->source[which] = (int)syscfg_last_source();
    g_reading->found[which] = value != nullptr;
  }
  return value;
}

// A copy of a non-empty setting, or null with the reason it is unusable
// in why ("is not set", "is empty").
char *required_setting(int which, const char **why) {
  const char *value = read_setting(which);
  if (!value || !*value) {
    *why = value ? "is empty" : "is not set";
    return nullptr;
  }
  char *copy = strdup(value);
  if (!copy) *why = "cannot be copied";
  return copy;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "TELPORT": the number of lines, read as parse_unsigned() reads it, but
// the whole text (blanks around it aside) must be that number, and it must
// lie in 1 .. CHANNELS_MAX_LINES.  Without the setting, the default.  The
// count, or -1 with the reason in why.
int read_lines(char why[REASON_SIZE]) {
  const char *text = read_setting(VOK_SETTING_TELPORT);
  if (!text) return CHANNELS_DEFAULT_LINES;
  const char *start = text;
  while (is_blank(*start)) start++;
  const char *digits = start + (*start == '+' || *start == '-');
  const char *end = digits;
  // strtoull() alone would take blanks and a second sign after the first.
  if (isxdigit((unsigned char)*digits)) strtoull(digits, (char **)&end, 0);
  const char *rest = end;
  while (is_blank(*rest)) rest++;
  if (*start == 0) {
    snprintf(why, REASON_SIZE, "is empty");
    return -1;
  }
  if (end == digits || *rest) {
    snprintf(why, REASON_SIZE, "is not a number");
    return -1;
  }
  uint32_t lines = parse_unsigned(start);
  if (lines < 1 || lines > CHANNELS_MAX_LINES) {
    // Only a sign, a prefix and digits lie between start and end: safe to
    // show (cut to what the reason holds).
    snprintf(why, REASON_SIZE, "%.*s lies outside 1 to %d", (int)(end - start), start,
             CHANNELS_MAX_LINES);
    return -1;
  }
  return (int)lines;
}

// A decimal number as the target's 32-bit long reads it: out of range
// saturates, so that no wider host wraps a large number round to 2.
int read_mode(const char *text) {
  long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return (int)v;
}

void free_secret(char *text) {
  if (!text) return;
  explicit_bzero(text, strlen(text));
  free(text);
}

}  // namespace

int read_settings(struct vok_settings *s) {
  *s = {};
  g_reading = s;
  bool ok = true;
  char lines_why[REASON_SIZE];
  const char *server_why = nullptr, *key_why = nullptr;
  s->lines = read_lines(lines_why);
  s->server = required_setting(VOK_SETTING_SVR, &server_why);
  const char *text = read_setting(VOK_SETTING_ID);
  s->id = text ? (int)parse_unsigned(text) : 0;
  s->key = required_setting(VOK_SETTING_KEY, &key_why);
  text = read_setting(VOK_SETTING_RMSIM);
  s->mode = text ? read_mode(text) : 0;
  g_reading = nullptr;
  // A stop asked for while a read waited ended the reads: what they gave
  // is no setting, and the stop is no refusal.
  if (syscfg_broken()) return CHANNELS_STOPPED;
  // Every reason is named, so that one look at the log shows them all.
  if (s->lines < 0) {
    DLOG("TELPORT %s, refused", lines_why);
    ok = false;
  }
  if (!s->server) {
    DLOG("VOK_SVR %s, refused", server_why);
    ok = false;
  } else {
    char *host = nullptr;
    uint32_t port;
    const char *port_text = "";
    // A port that no datagram can be sent to would fail every send.
    if (server_text_split(s->server, &host, &port, &port_text) == SERVER_TEXT_BAD_PORT) {
      DLOG("VOK_SVR port \"%.20s\" is not a number from 1 to 65535, refused", port_text);
      ok = false;
    }
    free(host);
  }
  if (!s->key) {
    DLOG("VOK_KEY %s, refused", key_why);
    ok = false;
  } else if (!proto_key_fits(s->key)) {
    // The key itself is never shown, only what is wrong with it.
    DLOG("VOK_KEY is longer than %d characters, refused", PROTO_KEY_MAX);
    ok = false;
  }
  return ok ? 0 : -1;
}

void settings_free(struct vok_settings *s) {
  free(s->server);
  free_secret(s->key);
  s->server = s->key = nullptr;
}

int create_channels(void) {
  struct vok_settings s;
  int r = read_settings(&s);
  if (r < 0) {
    settings_free(&s);
    return r;
  }
  DLOG("svr=%s id=%d", s.server, s.id);
  for (int line = 1; line <= s.lines; line++)
    channel_create(s.mode, line, line + CHANNELS_PORT_OFFSET, s.server, s.id, s.key);
  settings_free(&s);
  return 0;
}

int channel_create(int mode, int line, int port, const char *server, int id, const char *key) {
  struct uart *u = mode == CHANNELS_LINE_MODE ? nullptr : uart_create(port);
  // The open failure is also on standard error; this says it in the log,
  // which is what a supervisor keeps.
  if (mode != CHANNELS_LINE_MODE && !u)
    DLOG("line %d: serial port /dev/ttyS%d cannot be opened: %m; the line runs in line mode "
         "instead (SIM data as text lines from the telephony process)", line, port);
  struct cli *cli = cli_create(u, line, server, id, key);
  if (!cli) {
    uart_destroy(u);
    return -1;
  }
  return 0;
}

void channels_destroy(void) {
  // From the last one: destroying a channel shifts the later ones down.
  for (int n = cli_channel_count(); n > 0; n--) cli_destroy(cli_channel(n - 1));
}
