// The telephony-process link of a channel: Unix datagram sockets, the line
// framing in both directions and the reaction to each received line.
#include "callback.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli.h"
#include "lib/app/app.h"
#include "lib/log/log.h"
#include "mmon.h"
#include "uart.h"

namespace {

enum { SEND_ATTEMPTS = 6, RECV_ATTEMPTS = 6, LINE_BUF_SIZE = 512, SIM_TEXT_SIZE = 512 };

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

}  // namespace

struct callback *callback_create(struct cli *cli) {
  struct callback *cb = (struct callback *)calloc(1, sizeof *cb);
  if (!cb) {
    LOGSYSERR();
    return nullptr;
  }
  char path[CALLBACK_PATH_SIZE];
  snprintf(path, sizeof path, "/tmp/.vok_cli%d", cli->line);
  if (ata_callback_init(cb, path) < 0) {
    free(cb);
    return nullptr;
  }
  cb->cli = cli;
  cli->callback_link = cb;
  set_default_path(cb, cli->line);
  return cb;
}

int ata_callback_init(struct callback *cb, const char *path) {
  int sock = unix_datagram_sock_create(-1, path);
  if (sock < 0) {
    LOGFAIL();
    return -1;
  }
  register_sock(sock, POLLIN, cb, ata_info_callback);
  cb->sock = sock;
  return sock;
}

int unix_datagram_sock_create(int sock, const char *path) {
  bool created = false;
  if (sock < 0) {
    sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (sock < 0) {
      LOGSYSERR();
      return -1;
    }
    created = true;
  }
  unlink(path);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The whole path field may be used: Linux needs no terminating NUL there.
  size_t len = strnlen(path, sizeof addr.sun_path);
  memcpy(addr.sun_path, path, len);
  if (bind(sock, (struct sockaddr *)&addr, sizeof addr) < 0) {
    LOGSYSERR();
    if (created) close(sock);
    return -1;
  }
  return sock;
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
  memset(buf, 0, sizeof buf);
  int n = length < 0 ? 0 : length;
  if (n > CALLBACK_WRITE_MAX) n = CALLBACK_WRITE_MAX;
  if (n > 0) memcpy(buf, text, (size_t)n);
  buf[n] = '\n';
  for (int attempt = 0; attempt < SEND_ATTEMPTS; attempt++) {
    ssize_t sent = sendto(cb->sock, buf, (size_t)n + 1, MSG_DONTWAIT,
                          (const struct sockaddr *)&cb->peer_addr, (socklen_t)cb->peer_addr_len);
    if (sent >= 0) return (int)sent;
    if (errno != EAGAIN) break;
  }
  DLOG("sock %d: %m", cb->sock);
  return -1;
}

int unix_write_text(struct cli *cli, const char *text) {
  return unix_write(cli, text, (int)strlen(text));
}

void ata_info_callback(void *object, int bits, int fd) {
  struct callback *cb = (struct callback *)object;
  if (!(bits & APP_EV_READ)) return;
  unsigned char buf[CALLBACK_RECV_SIZE];
  memset(buf, 0, sizeof buf);
  struct sockaddr_storage from;
  ssize_t n = -1;
  for (int attempt = 0; attempt < RECV_ATTEMPTS; attempt++) {
    memset(&from, 0, sizeof from);
    socklen_t from_len = sizeof from;
    n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &from_len);
    if (n >= 0 || errno != EAGAIN) break;
  }
  if (n < 0) {
    LOGSYSERR();
    return;
  }
  if (!same_unix_path(&from, &cb->peer_addr)) return;
  char line[LINE_BUF_SIZE];
  memset(line, 0, sizeof line);
  int len = 0;
  for (ssize_t i = 0; i < n; i++) {
    if (buf[i] == '\n') {
      line[len] = 0;
      process_ata_info(cb->cli, line);
      memset(line, 0, sizeof line);
      len = 0;
      continue;
    }
    line[len++] = (char)buf[i];
    if (len > CALLBACK_LINE_MAX) {
      LOGFAIL();
      memset(line, 0, sizeof line);
      len = 0;
    }
  }
  if (len > 0) {
    line[len] = 0;
    process_ata_info(cb->cli, line);
  }
}

char *chop(char *text) {
  while (*text && isspace((unsigned char)*text)) text++;
  char *end = text + strlen(text);
  while (end > text && isspace((unsigned char)end[-1])) *--end = 0;
  return text;
}

void process_ata_info(struct cli *cli, char *raw) {
  char *line = chop(raw);
  if (strncasecmp(line, "+SIMDATA", 8) == 0) {
    handle_sim_data(cli, line);
  } else if (strncasecmp(line, "+SIMRESET", 9) == 0) {
    simReset(cli);
  } else if (strncmp(line, "MBUSY", 5) == 0) {
    set_module_state(cli, MSTATE_BUSY);
  } else if (strncmp(line, "MIDLE", 5) == 0) {
    set_module_state(cli, MSTATE_IDLE);
  } else if (strncmp(line, "MLOGIN", 6) == 0) {
    report_module_state(cli, MSTATE_LOGIN);
    mmon_stop_reboot(cli);
  } else if (strncmp(line, "MLOGOUT", 7) == 0) {
    report_module_state(cli, MSTATE_LOGOUT);
    mmon_restart_reboot(cli, MMON_REBOOT_MS);
  } else if (strncmp(line, "MDOWN", 5) == 0) {
    cli->down = 1;
  } else if (strncmp(line, "MUP", 3) == 0) {
    cli->down = 0;
  } else if (strncmp(line, "MCUE", 4) == 0) {
    write_serial(cli, "MCUE");
  } else if (strncmp(line, "MCUD", 4) == 0) {
    write_serial(cli, "MCUD");
    write_serial(cli, "MCUD");
  } else if (strncmp(line, "GEXP", 4) == 0) {
    report_module_called_time(cli, line + 4);
  } else if (strncmp(line, "REGSTART", 8) == 0) {
    mmon_restart_reboot(cli, MMON_REGSTART_MS);
  }
}

int decode_sim_hex(const char *text, unsigned char *out, int max) {
  int count = 0;
  for (size_t i = 0; text[i] && count < max; i += 2) {
    char pair[5] = {'0', 'x', text[i], 0, 0};
    bool odd = text[i + 1] == 0;
    if (!odd) pair[3] = text[i + 1];
    out[count++] = (unsigned char)(strtoul(pair, nullptr, 0) & 0xff);
    if (odd) break;
  }
  return count;
}

void handle_sim_data(struct cli *cli, char *line) {
  char text[SIM_TEXT_SIZE];
  memset(text, 0, sizeof text);
  if (sscanf(line, "+SIMDATA: \"%511s", text) != 1) text[0] = 0;
  char *quote = strchr(text, '"');
  if (!quote) {
    DLOG("cli%d error SIMDATA", cli->id);
    return;
  }
  *quote = 0;
  unsigned char bytes[CALLBACK_SIM_MAX];
  int count = decode_sim_hex(text, bytes, CALLBACK_SIM_MAX);
  start_sim_request(cli, bytes, count);
}
