// Start-up: the settings of the remote-SIM service and one channel per line.
#include "app/channels.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/cli.h"
#include "app/proto.h"
#include "app/uart.h"
#include "lib/app/options.h"
#include "lib/log/log.h"
#include "lib/syscfg/syscfg.h"

const struct app_option vok_options[] = {
    {"timeout", 't', nullptr, OPT_STRING, "timeout"},
    {"help", 'h', nullptr, OPT_FLAG, "help"},
    {"version", 'V', nullptr, OPT_FLAG, "version"},
    {"check", 0, nullptr, OPT_FLAG, "check"},
    {"check-user", 0, nullptr, OPT_STRING, "check-user"},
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

// The port of "VOK_SVR": decimal digits alone, from 1 to 65535.  A base
// by prefix, a sign or blanks would let one text mean two ports (" 80" and
// "0x50" were both taken as 80), and a leading zero reads as octal to the
// C library: all refused.
int parse_server_port(const char *text) {
  if (*text < '1' || *text > '9') return -1;
  long v = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > 65535) return -1;
  }
  return (int)v;
}

// Why the host of "VOK_SVR" cannot be a server's, or null when it can.  A
// text that the C library reads as an IPv4 address must be one in four
// dotted parts, so that "3" or "10.1" is not silently some other address.
const char *bad_server_host(const char *host) {
  if (!*host) return "is empty";
  struct in_addr in;
  if (!inet_aton(host, &in)) return nullptr;  // a name, looked up later
  struct in_addr dotted;
  if (inet_pton(AF_INET, host, &dotted) != 1) return "is not an address of four dotted parts";
  if (in.s_addr == htonl(INADDR_BROADCAST) || in.s_addr == htonl(INADDR_ANY))
    return "is not the address of a host";
  return nullptr;
}

// Frees a copied setting.
void drop(char **text) {
  free(*text);
  *text = nullptr;
}

}  // namespace

int settings_take_server(struct vok_settings *s, const char *text,
                         char why[SETTINGS_REASON_SIZE]) {
  drop(&s->server);
  drop(&s->host);
  s->port = CLI_DEFAULT_SERVER_PORT;
  s->server = strdup(text);
  const char *colon = strchr(text, ':');
  s->host = colon ? strndup(text, (size_t)(colon - text)) : strdup(text);
  if (!s->server || !s->host) {
    snprintf(why, SETTINGS_REASON_SIZE, "cannot be copied");
    return -1;
  }
  if (colon) {
    s->port = parse_server_port(colon + 1);
    // A port that no datagram can be sent to would fail every send.
    if (s->port < 0) {
      snprintf(why, SETTINGS_REASON_SIZE, "port \"%.20s\" is not a number from 1 to 65535",
               colon + 1);
      return -1;
    }
  }
  if (const char *bad = bad_server_host(s->host)) {
    snprintf(why, SETTINGS_REASON_SIZE, "host \"%.40s\" %s", s->host, bad);
    return -1;
  }
  return 0;
}

int settings_make(struct vok_settings *s, const char *server, int id, const char *key, int mode) {
  *s = {};
  s->lines = 1;
  s->id = id;
  s->mode = mode;
  s->key = strdup(key ? key : "");
  if (!s->key) {
    LOGSYSERR();
    return -1;
  }
  char why[SETTINGS_REASON_SIZE];
  if (settings_take_server(s, server ? server : "", why) == 0) return 0;
  DLOG("VOK_SVR %s, refused", why);
  return -1;
}

int settings_line_id(const struct vok_settings &s, int line) {
  // Wraps like the 32-bit arithmetic of the wire field.
  return (int32_t)((uint32_t)line + 100u * (uint32_t)s.id);
}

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
    char *given = s->server, why[SETTINGS_REASON_SIZE];
    s->server = nullptr;
    if (settings_take_server(s, given, why) < 0) {
      DLOG("VOK_SVR %s, refused", why);
      ok = false;
    }
    free(given);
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
  drop(&s->server);
  drop(&s->host);
  free_secret(s->key);
  s->key = nullptr;
}

int create_channels(void) {
  struct vok_settings s;
  int r = read_settings(&s);
  if (r < 0) {
    settings_free(&s);
    return r;
  }
  DLOG("svr=%s id=%d", s.server, s.id);
  for (int line = 1; line <= s.lines; line++) channel_create(s, line);
  settings_free(&s);
  return 0;
}

int channel_create(const struct vok_settings &s, int line) {
  const int port = settings_serial_port(line);
  struct uart *u = s.mode == CHANNELS_LINE_MODE ? nullptr : uart_create(port);
  // The open failure is also on standard error; this says it in the log,
  // which is what a supervisor keeps.
  if (s.mode != CHANNELS_LINE_MODE && !u)
    DLOG("line %d: serial port /dev/ttyS%d cannot be opened: %m; the line runs in line mode "
         "instead (SIM data as text lines from the telephony process)", line, port);
  struct cli *cli = cli_create(u, s, line);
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
