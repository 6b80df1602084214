// Start-up: the settings of the remote-SIM service and one channel per line.
#include "channels.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"
#include "lib/app/options.h"
#include "lib/log/log.h"
#include "lib/syscfg/syscfg.h"
#include "proto.h"
#include "uart.h"

const struct app_option vok_options[] = {
    {"timeout", 't', nullptr, OPT_STRING, "timeout"},
    {nullptr, 0, nullptr, 0, nullptr},
};

namespace {

enum { DEFAULT_LINES = 4, LINE_MODE = 2, FIRST_SERIAL_PORT_OFFSET = 4 };

// A copy of a non-empty setting, or null.
char *copy_setting(const char *name) {
  const char *value = getsyscfg(name);
  if (!value || !*value) return nullptr;
  return strdup(value);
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

int create_channels(void) {
  const char *text = getsyscfg("TELPORT");
  uint32_t lines = text ? parse_unsigned(text) : (uint32_t)DEFAULT_LINES;
  char *server = copy_setting("VOK_SVR");
  text = getsyscfg("VOK_ID");
  int id = text ? (int)parse_unsigned(text) : 0;
  char *key = copy_setting("VOK_KEY");
  text = getsyscfg("RMSIM");
  int mode = text ? read_mode(text) : 0;
  if (!server || !key) {
    free(server);
    free_secret(key);
    return -1;
  }
  if (!proto_key_fits(key)) {
    // The key itself is never shown, only what is wrong with it.
    DLOG("VOK_KEY is longer than %d characters, refused", PROTO_KEY_MAX);
    free(server);
    free_secret(key);
    return -1;
  }
  DLOG("svr=%s id=%d", server, id);
  for (uint32_t line = 1; line <= lines && line <= (uint32_t)INT32_MAX - FIRST_SERIAL_PORT_OFFSET;
       line++)
    channel_create(mode, (int)line, (int)line + FIRST_SERIAL_PORT_OFFSET, server, id, key);
  free(server);
  free_secret(key);
  return 0;
}

int channel_create(int mode, int line, int port, const char *server, int id, const char *key) {
  struct uart *u = mode == LINE_MODE ? nullptr : uart_create(port);
  struct cli *cli = cli_create(u, line, server, id, key);
  if (!cli) {
    uart_destroy(u);
    return -1;
  }
  return 0;
}
