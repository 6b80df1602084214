// The session of a channel with the SIM server: creation, server lookup,
// login, keep-alive, state reports, second copies, SIM reset, port change
// and the reading of the channel's socket.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app/callback.h"
#include "app/channels.h"
#include "app/cli.h"
#include "app/mmon.h"
#include "app/proto.h"
#include "app/resolver.h"
#include "app/server_lookup.h"
#include "app/uart.h"
#include "lib/app/app.h"
#include "lib/log/log.h"
#include "lib/net/net.h"
#include "lib/net/net_utils.h"
#include "lib/net/sockaddr.h"

namespace {

void free_rsmsg(struct rsmsg *r) {
  free(r->data);
  destroy_timer(r->timer);
  free(r);
}

void copy_append(struct copy_list *copies, struct rsmsg *r) {
  r->next = nullptr;
  if (copies->last) copies->last->next = r;
  else copies->first = r;
  copies->last = r;
  copies->count++;
}

// Takes r off the list; false when it is not on it.
bool copy_remove(struct copy_list *copies, const struct rsmsg *r) {
  struct rsmsg *prev = nullptr;
  for (struct rsmsg *c = copies->first; c; prev = c, c = c->next) {
    if (c != r) continue;
    if (prev) prev->next = c->next;
    else copies->first = c->next;
    if (copies->last == c) copies->last = prev;
    copies->count--;
    c->next = nullptr;
    return true;
  }
  return false;
}

// Cancels and frees every copy on the list.
void free_copies(struct copy_list *copies) {
  while (struct rsmsg *r = copies->first) {
    copy_remove(copies, r);
    free_rsmsg(r);
  }
}

// The timers every channel owns.  They are made, and destroyed, from this
// table only, so a new timer is one line here and one field in struct cli.
struct ChannelTimer {
  struct app_timer *cli::*member;
  int period_ms;
  timer_callback_t callback;
  const char *name;
  bool serial_only;  // made only for a channel with a serial link
};

constexpr ChannelTimer kChannelTimers[] = {
    {&cli::keepalive_timer, CLI_KEEPALIVE_MS, keepAlive, "keepAlive", false},
    {&cli::mstate_timer, CLI_MSTATE_MS, mstate_report, "mstate_report", false},
    // Armed by queue_msg() while bytes wait for the module.
    {&cli::uart_write_timer, CLI_UART_WRITE_MS, uart_write, "uart_write", true},
    {&cli::net_write_timer, CLI_NET_WRITE_MS, net_write, "net_write", true},
    {&cli::sim_timer, CLI_SIM_TIMEOUT_MS, sim_no_response, "sim_no_response", false},
    {&cli::port_timer, CLI_PORT_CHANGE_MS, cli_change_local_port, "cli_change_local_port", false},
    // Armed while commands held back by the gate are being summed up.
    {&cli::guard_timer, GUARD_SUMMARY_MS, server_guard_summary, "server_guard_summary", false},
};

// Every channel of the process, for the choice of a free local port and for
// whoever needs to walk the channels.
struct cli **g_channels = nullptr;
int g_channel_count = 0;

bool remember_channel(struct cli *cli) {
  struct cli **grown =
      (struct cli **)realloc(g_channels, sizeof *g_channels * (size_t)(g_channel_count + 1));
  if (!grown) return false;
  g_channels = grown;
  g_channels[g_channel_count++] = cli;
  return true;
}

void forget_channel(const struct cli *cli) {
  for (int i = 0; i < g_channel_count; i++) {
    if (g_channels[i] != cli) continue;
    memmove(&g_channels[i], &g_channels[i + 1], sizeof *g_channels * (size_t)(g_channel_count - i - 1));
    g_channel_count--;
    return;
  }
}

// Makes the timers and containers of a channel; false when memory ran out
// (what was made is released by cli_destroy()).
bool cli_create_parts(struct cli *cli) {
  cli->module_state = MSTATE_IDLE;
  static_assert((int)UART_ANSWER_SIZE == (int)CLI_BUF_SIZE, "one capacity of to_module");
  static_assert((int)UART_FLUSH_AT == (int)CLI_REQUEST_MAX, "one capacity of from_module");
  if (cli->uart) QueueCreate(&cli->to_module, cli->uart->to_module_buf, CLI_BUF_SIZE);
  else QueueCreate(&cli->to_module, nullptr, 0);
  cli->from_module = cli->uart ? cli->uart->from_module_buf : nullptr;
  for (const ChannelTimer &t : kChannelTimers) {
    if (t.serial_only && !cli->uart) continue;
    cli->*t.member = _create_timer(t.period_ms, cli, t.callback, t.name);
    if (!(cli->*t.member)) return false;
  }
  start_timer(cli->port_timer, -1);
  return true;
}

bool port_of_other_channel(const struct cli *cli, int port) {
  for (int i = 0; i < g_channel_count; i++)
    if (g_channels[i] != cli && g_channels[i]->local_port == port) return true;
  return false;
}

int next_port(const struct cli *cli, int port) {
  port += CLI_PORT_STEP;
  return port > CLI_PORT_LIMIT ? CLI_FIRST_PORT + cli->line : port;
}

// The socket on the first port of the line's cycle after `from` that no
// other channel and no other socket holds; the cycle's last port is `from`
// itself, which the caller has closed.  -1 (errno set) when none can be
// bound, or at once on a failure that no other port would mend.
int socket_on_free_port(struct cli *cli, int from, int *port) {
  const int cycle = (CLI_PORT_LIMIT - CLI_FIRST_PORT) / CLI_PORT_STEP + 1;
  int p = from;
  for (int tries = 0; tries < cycle; tries++) {
    p = next_port(cli, p);
    // The cycles of lines ten apart meet (line 1 reaches 50011, the first
    // port of line 11).  Two sockets of one port would take each other's
    // server datagrams, so a port that another channel holds is passed over.
    if (port_of_other_channel(cli, p)) continue;
    // The ports lie in the kernel's range for automatic ports (32768 to
    // 60999 by default), so any outgoing socket of the gateway, a name
    // server query among them, may hold one; the default server port 56011
    // is in line 1's cycle too.  Such a port is passed over as well.
    int fd = socket_init_unshared(p);
    if (fd >= 0) {
      *port = p;
      return fd;
    }
    if (errno != EADDRINUSE) return -1;
    DLOG("cli%d local port %d busy", cli->id, p);
  }
  errno = EADDRINUSE;
  return -1;
}

// Takes the address text as the server's and logs in.
void use_server_address(struct cli *cli, const char *ip, uint32_t port) {
  // Under the name that this line has always carried, for whoever reads
  // the logs by it.
  dlog(0, "fixed_server", LOG_FILE, __LINE__, "server ip: %s:%d", ip, (int)port);
  struct sockaddr_storage addr;
  memset(&addr, 0, sizeof addr);
  const int size = CLI_ADDR_SIZE;
  if (sock_aton(ip, (struct sockaddr *)&addr, &size) < 0) return;
  memcpy(&cli->server_addr, &addr, sizeof addr);
  setsockport((struct sockaddr *)&cli->server_addr, (int)(port & 0xffff));
  cli->server_addr_len = size;
  startUp(cli);
}

// The answer of a lookup that the line waited for: the login when the
// server was found.
void take_answer(struct cli *cli, const struct resolve_answer *a) {
  if (a->code == RESOLVE_OK) use_server_address(cli, a->addr, (uint32_t)cli->server_port);
}

// At the start: what a start whose lookup answered at once sends, the
// login and the state report 30 (the one made at the start went nowhere).
void found_at_start(struct cli *cli, const struct resolve_answer *a) {
  take_answer(cli, a);
  if (cli_server_known(cli)) report_module_state(cli, MSTATE_LOGOUT);
}

// At a port change: the login when the server was found, then the
// keep-alive that the port change owes, in the order of a lookup that had
// answered at once.
void found_at_port_change(struct cli *cli, const struct resolve_answer *a) {
  take_answer(cli, a);
  keepAlive(cli);
}

// Finds the server for the line and logs in: at once when its address is
// at hand, or when the lookup that the line then waits for answers
// (server_lookup.h).  keepalive_owed: a port change asks, and its
// keep-alive follows the login (or the failure).  True when the line
// waits for a lookup.
bool find_server(struct cli *cli, bool keepalive_owed) {
  struct resolve_answer a;
  int got = server_lookup(cli, cli->server_host, &a,
                          keepalive_owed ? found_at_port_change : found_at_start);
  if (got > 0) use_server_address(cli, a.addr, (uint32_t)cli->server_port);
  bool waiting = got == 0;
  if (!waiting && keepalive_owed) keepAlive(cli);
  return waiting;
}

}  // namespace

int cli_server_known(const struct cli *cli) { return cli->server_addr.ss_family == AF_INET; }

int cli_send(struct cli *cli, const void *data, int len) {
  // Nothing to send to yet: the lookup's own line has said so, and each
  // datagram saying it again would only fill the log.
  if (!cli_server_known(cli)) return 0;
  // A UDP send waits when the socket's send buffer is full (an interface
  // that does not drain); the loop must not, so such a datagram fails with
  // EAGAIN and is logged like any failed send; the resend covers a request.
  return (int)sendto(cli->sock, data, (size_t)len, MSG_DONTWAIT,
                     (const struct sockaddr *)&cli->server_addr, (socklen_t)cli->server_addr_len);
}

struct cli *cli_create(struct uart *uart, const struct vok_settings &s, int line) {
  DLOG("Creating cli%d", line);
  struct cli *cli = (struct cli *)calloc(1, sizeof *cli);
  if (!cli) {
    LOGSYSERR();
    return nullptr;
  }
  cli->local_port = CLI_FIRST_PORT + line;
  cli->sock = socket_init(cli->local_port);
  if (cli->sock < 0) {
    DLOG("listen sock failed!: %m");
    free(cli);
    return nullptr;
  }
  if (register_sock(cli->sock, POLLIN, cli, cli_callback) < 0) {
    DLOG("listen sock not watched!: %m");
    close(cli->sock);
    free(cli);
    return nullptr;
  }
  cli->line = line;
  cli->uart = uart;
  cli->key = strdup(s.key ? s.key : "");
  cli->server = strdup(s.server ? s.server : "");
  cli->server_host = strdup(s.host ? s.host : "");
  cli->server_port = s.port;
  if (!cli_create_parts(cli) || !cli->key || !cli->server || !cli->server_host ||
      !remember_channel(cli)) {
    LOGSYSERR();
    cli->uart = nullptr;  // a failed channel leaves the serial link to its caller
    cli->from_module = nullptr;
    cli_destroy(cli);
    return nullptr;
  }
  if (uart) uart->cli = cli;
  cli->id = settings_line_id(s, line);
  DLOG("id=%d", cli->id);
  line_stats_start(cli);
  server_guard_start(cli);
  find_server(cli, false);
  cli->callback_link = callback_create(cli);
  cli->mmon_link = mmon_create(cli);
  report_module_state(cli, MSTATE_LOGOUT);
  unix_write_text(cli, "MSTATE");
  return cli;
}

void cli_destroy(struct cli *cli) {
  if (!cli) return;
  forget_channel(cli);
  clean_all_msg(cli);
  mmon_destroy(cli->mmon_link);
  cli->mmon_link = nullptr;
  callback_destroy(cli->callback_link);
  cli->callback_link = nullptr;
  uart_destroy(cli->uart);
  cli->uart = nullptr;
  server_lookup_leave(cli);  // its answer would find no channel
  for (const ChannelTimer &t : kChannelTimers) destroy_timer(cli->*t.member);
  unregister_and_close(cli->sock, cli, cli_callback);
  free_copies(&cli->session_msgs);
  free_secret(cli->key);
  free(cli->server);
  free(cli->server_host);
  free(cli);
}

int cli_channel_count(void) { return g_channel_count; }

struct cli *cli_channel(int index) {
  return index >= 0 && index < g_channel_count ? g_channels[index] : nullptr;
}

std::span<struct cli *const> cli_channel_list(void) {
  return {g_channels, (size_t)g_channel_count};
}

void free_secret(char *text) {
  if (!text) return;
  explicit_bzero(text, strlen(text));
  free(text);
}

int send_with_copy(struct cli *cli, int type, int32_t seq, const void *payload, int n) {
  unsigned char buf[PROTO_MAX_DATAGRAM];
  int len = proto_build(buf, cli->id, type, seq, cli->key, payload, n);
  int sent = cli_send(cli, buf, len);
  int send_errno = errno;  // for the caller's "%m"
  rsmsg_create(cli, buf, len, type, 1);
  errno = send_errno;
  return sent;
}

void startUp(struct cli *cli) {
  send_with_copy(cli, MSG_LOGIN, cli->id, nullptr, 0);
  start_timer(cli->keepalive_timer, -1);
}

void keepAlive(void *object) {
  struct cli *cli = (struct cli *)object;
  line_stats_keepalive(cli);
  DLOG_DEBUG("cli%d down=%d", cli->id, cli->down);
  if (!cli->down) {
    if (send_with_copy(cli, MSG_KEEPALIVE, cli->id, nullptr, 0) < 0) LOGSYSERR();
    DLOG_DEBUG("cli%d keepalive", cli->id);
  }
  start_timer(cli->keepalive_timer, -1);
  unix_write_text(cli, "MSTATE");
}

void report_module_state(struct cli *cli, int state) {
  if (cli->down == 1) return;
  if (send_with_copy(cli, state & 0xff, cli->id, nullptr, 0) < 0) DLOG("Send module state: %m");
}

void mstate_report(void *object) {
  struct cli *cli = (struct cli *)object;
  stop_timer(cli->mstate_timer);
  report_module_state(cli, cli->module_state & 0xff);
  start_timer(cli->mstate_timer, -1);
}

void report_module_called_time(struct cli *cli, const char *text) {
  unsigned char payload[4];
  put_le32(payload, parse_unsigned(text));
  if (send_with_copy(cli, MSG_CALL_TIME, cli->id, payload, sizeof payload) < 0)
    DLOG("Send module state: %m");
}

struct rsmsg *rsmsg_create(struct cli *cli, const void *data, int len, int type, int count) {
  // A datagram that went nowhere has no copy due: it would go out later,
  // alone, once the server is found.
  if (!cli_server_known(cli)) return nullptr;
  struct rsmsg *r = (struct rsmsg *)calloc(1, sizeof *r);
  if (!r) {
    LOGSYSERR();
    return nullptr;
  }
  r->cli = cli;
  r->len = len;
  r->count = count;
  r->data = (unsigned char *)malloc(len > 0 ? (size_t)len : 1);
  if (!r->data) {
    LOGSYSERR();
    free(r);
    return nullptr;
  }
  if (len > 0) memcpy(r->data, data, (size_t)len);
  r->timer = create_timer(CLI_RESEND_MS, r, resend_msg);
  if (!r->timer) {
    LOGSYSERR();
    free_rsmsg(r);
    return nullptr;
  }
  start_timer(r->timer, -1);
  // SIM-data copies are cancelled when the request is over; the others
  // are held only so that the channel can release them when it goes.
  struct copy_list *copies = type == MSG_SIM_DATA ? &cli->resend_msgs : &cli->session_msgs;
  // Every copy waits the same 20 ms, so the first on a list is its oldest.
  while (copies->count >= CLI_PENDING_COPIES_MAX) {
    struct rsmsg *old = copies->first;
    copy_remove(copies, old);
    free_rsmsg(old);
  }
  copy_append(copies, r);
  return r;
}

void resend_msg(void *object) {
  struct rsmsg *r = (struct rsmsg *)object;
  stop_timer(r->timer);
  if (cli_send(r->cli, r->data, r->len) < 0) LOGSYSERR();
  if (--r->count > 0) {
    start_timer(r->timer, -1);
    return;
  }
  if (!copy_remove(&r->cli->resend_msgs, r)) copy_remove(&r->cli->session_msgs, r);
  free_rsmsg(r);
}

void clean_rsmsg(struct cli *cli) { free_copies(&cli->resend_msgs); }

void clean_all_msg(struct cli *cli) {
  clean_rsmsg(cli);
  seq_forget_all(cli);
  forget_sim_request(cli);
  serial_forget(cli);
  line_stats_request_cleared(cli);
}

void simReset(struct cli *cli) {
  unsigned char buf[PROTO_MAX_DATAGRAM];
  // Once, without a copy: a second reset would end the next request.
  int len = proto_build(buf, cli->id, MSG_SIM_RESET, cli->id, cli->key, nullptr, 0);
  DLOG("cli%d sending simReset", cli->id);
  if (cli_send(cli, buf, len) < 0) DLOG("Send simrst: %m");
  stop_timer(cli->sim_timer);
  clean_all_msg(cli);
}

void cli_change_local_port(void *object) {
  struct cli *cli = (struct cli *)object;
  unregister_and_close(cli->sock, cli, cli_callback);
  int port = cli->local_port;
  cli->sock = socket_on_free_port(cli, cli->local_port, &port);
  if (cli->sock < 0) {
    DLOG("listen sock failed!: %m");
    // A failure status, so that a supervisor restarts the service.
    exit(1);
  }
  cli->local_port = port;
  DLOG("cli%d change local port:%d", cli->id, cli->local_port);
  line_stats_port_changed(cli);
  if (register_sock(cli->sock, POLLIN, cli, cli_callback) < 0) {
    DLOG("listen sock not watched!: %m");
    exit(1);
  }
  start_timer(cli->port_timer, -1);
  // A gateway that booted before its network was up gets its server now,
  // without the loop waiting for a name server.
  if (!cli_server_known(cli) && !cli->resolving) {
    find_server(cli, true);
    return;
  }
  keepAlive(cli);
}

void cli_callback(void *object, int bits, int fd) {
  struct cli *cli = (struct cli *)object;
  if (bits & APP_EV_ERROR) {
    // The loop logs the descriptor alone; reading the error clears it.
    int err = getsockerr(fd);
    DLOG("cli%d server socket (local port %d, sock %d): error condition: %s", cli->id,
         cli->local_port, fd, err > 0 ? strerror(err) : "none pending");
  }
  if (!(bits & APP_EV_READ)) return;
  // What is queued is read in batches of one system call, until the socket
  // would block or a batch is done: a flood then costs one wake-up per
  // batch, not per datagram, and the loop serves the other lines' sockets
  // between two batches.  handle_net_msg reads within the received length
  // (a short header from a zero-padded copy).  One thread, and nothing here
  // runs a loop cycle: one buffer.
  static DatagramBatch<CLI_RECV_BATCH, CLI_RECV_SIZE> batch;
  const struct datagram_in *in = batch.in;
  int got = batch.read(fd, false);
  if (got < 0) {
    LOGSYSERR();
    return;
  }
  const struct sockaddr_in *svr = (const struct sockaddr_in *)&cli->server_addr;
  for (int i = 0; i < got; i++) {
    const struct sockaddr_in *src = (const struct sockaddr_in *)&in[i].from;
    if (!cli_server_known(cli) || in[i].from.ss_family != AF_INET ||
        src->sin_addr.s_addr != svr->sin_addr.s_addr || src->sin_port != svr->sin_port) {
      cli->stats.bad_source++;
      continue;
    }
    cli->sock = fd;
    cli->server_addr_len = (int)in[i].from_len;
    handle_net_msg(cli, batch.bufs[i], (int)in[i].len);
  }
  // Read until it would block: under a flood the loop lets it rest a little.
  cli->server_backlog = got == CLI_RECV_BATCH;
  if (got < CLI_RECV_BATCH) sock_drained(fd, cli, cli_callback);
}
