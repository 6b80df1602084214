// What the server's datagrams cause (kServerMessages, app/server_messages.h),
// and the SIM relay that both modes share: a request's sending, its resends
// and its end, the answer's de-duplication by seq and its hand-over.
// Nothing here depends on the mode but deliver_sim_data's choice of where
// an answer goes; the module's side of each mode lives with its link: the
// serial link's collector, writer and queue in uart.cpp, the "+SIMDATA" and
// "AT+SIMDATA=" lines in callback.cpp.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "app/callback.h"
#include "app/cli.h"
#include "app/proto.h"
#include "app/server_messages.h"
#include "app/uart.h"
#include "lib/app/app.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"

static_assert((int)CALLBACK_SIM_MAX <= (int)CLI_REQUEST_MAX, "a request line fits the kept request");

namespace {

void send_line(struct cli *cli, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void send_line(struct cli *cli, const char *fmt, ...) {
  char text[128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  unix_write_text(cli, text);
}

void handle_sim_datagram(struct cli *cli, const wire::ServerDatagram &d) {
  if (seq_take(cli, d.head.seq) < 0) {
    cli->stats.duplicates++;
    return;
  }
  // Delivered all the same, within the guard's budget: a server may send
  // the card's data unasked (the answer to a reset).
  if (!timer_armed(cli->sim_timer)) cli->stats.unasked++;
  deliver_sim_data(cli, d.payload, d.payload_len);
}

// The server is alive: the port need not change yet.
void handle_keepalive(struct cli *cli, const wire::ServerDatagram &) {
  start_timer(cli->port_timer, -1);
}

// The card behind the line changed or went away: the server learns at once
// that the module is logged out (two datagrams from the reply budget).
void handle_sim_gone(struct cli *cli, const wire::ServerDatagram &) {
  if (!server_guard_reply(cli, 2)) return;
  keepAlive(cli);
  report_module_state(cli, MSTATE_LOGOUT);
}

void handle_set_imei(struct cli *cli, const wire::ServerDatagram &d) {
  // The text ends at a zero byte, after 15 characters, or at a control
  // character: a line feed from the datagram must not start a second
  // command line towards the telephony process.
  const unsigned char *text = d.header + wire::kImeiText.offset;
  char imei[wire::kImeiText.size + 1];
  size_t len = 0;
  while (len < wire::kImeiText.size && text[len] >= 0x20 && text[len] != 0x7f) {
    imei[len] = (char)text[len];
    len++;
  }
  imei[len] = 0;
  send_line(cli, "MRSIMEI%s", imei);
}

void handle_limits(struct cli *cli, const wire::ServerDatagram &d) {
  send_line(cli, "MLIMITT%d,%d", (int)wire::read_i32(d.header, wire::kLimitFirst),
            (int)wire::read_i32(d.header, wire::kLimitSecond));
}

void handle_network_check(struct cli *cli, const wire::ServerDatagram &d) {
  if (!server_guard_reply(cli, 1)) return;
  int n = d.len;
  // The received bytes from kNetCheckEchoFrom on, then zeros up to n.
  unsigned char echo[CLI_RECV_SIZE];
  if (n > CLI_RECV_SIZE) n = CLI_RECV_SIZE;
  size_t from = wire::kNetCheckEchoFrom;
  size_t kept = (size_t)n > from ? (size_t)n - from : 0;
  memcpy(echo, d.bytes + from, kept);
  memset(echo + kept, 0, (size_t)n - kept);
  network_checking(cli, echo, n);
}

// What each action of the table (app/server_messages.h) runs, once the
// guard has let its datagram through.
using ActFn = void (*)(struct cli *cli, const wire::ServerDatagram &d);

constexpr ActFn act_of(wire::Action a) {
  switch (a) {
    case wire::Action::kSimData: return handle_sim_datagram;
    case wire::Action::kKeepalive: return handle_keepalive;
    case wire::Action::kSimGone: return handle_sim_gone;
    case wire::Action::kSetImei: return handle_set_imei;
    case wire::Action::kLimits: return handle_limits;
    case wire::Action::kNetworkCheck: return handle_network_check;
    case wire::Action::kNone: break;
  }
  return nullptr;
}

}  // namespace

// What reading the commands' values from the record's header relies on.
static_assert(wire::kImeiText.end() <= wire::kHeaderSize &&
                  wire::kLimitSecond.end() <= wire::kHeaderSize,
              "the commands' fields lie in the header");

void handle_net_msg(struct cli *cli, const unsigned char *data, int n) {
  if (n < 0) return;
  if (n > CLI_RECV_SIZE) n = CLI_RECV_SIZE;
  // Read once into a record that the guard and the actions share: header
  // fields beyond the received length read as zero there, and the payloads
  // are read within n (the network-check echo pads its own).
  const wire::ServerDatagram d = wire::read_server_datagram(data, n);
  if (d.head.magic != wire::kMagicValue) {
    cli->stats.bad_magic++;
    return;
  }
  // What a type does: its row in kServerMessages (app/server_messages.h),
  // in this order: the log line (once per change of command), the line to
  // the telephony process, the action, the monitor's check restarted.  The
  // guard decides before anything is logged or passed on.
  const wire::ServerMessage *m = d.m;
  enum guard_verdict verdict = server_guard_check(cli, d);
  if (guard_not_the_servers(verdict)) return;
  line_stats_datagram_in(cli);
  if (verdict == GUARD_PASS) {
    if (m->log && server_guard_log_wanted(cli, m->type)) DLOG("cli %d %s", cli->id, m->log);
    if (m->line) unix_write_text(cli, m->line);
    if (ActFn act = act_of(m->act)) act(cli, d);
    if (m->restarts_check) cli->check_restart_us = line_stats_clock_us();
  }
  line_stats_datagram_done(cli);
}

namespace {

// The age of a remembered seq, from its 24-bit time (cli.h).
uint32_t seq_age_us(const struct seq_memory *m, int at, int64_t now) {
  const uint8_t *t = m->at_us[at];
  uint32_t then = (uint32_t)t[0] | (uint32_t)t[1] << 8 | (uint32_t)t[2] << 16;
  return ((uint32_t)now - then) & 0xffffffu;
}

}  // namespace

int seq_take(struct cli *cli, int32_t seq) {
  struct seq_memory *m = &cli->seqs;
  const int64_t now = line_stats_clock_us();
  const uint32_t lifetime = (uint32_t)CLI_MSG_LIFETIME_MS * 1000u;
  // All were taken in the last lifetime of the newest (older ones went when
  // it came), so 24-bit ages cannot wrap while the newest is fresh.
  if (now - m->newest_us >= (int64_t)lifetime) m->count = 0;
  // Taken in time order: the expired ones are the first.
  while (m->count > 0 && seq_age_us(m, m->first, now) >= lifetime) {
    m->first = (uint8_t)((m->first + 1) % CLI_HELD_SEQS_MAX);
    m->count--;
  }
  // A seq above every one held is new without a look: a server counts up,
  // so that is the common case.  (highest may belong to one since
  // forgotten: then the ring is looked through all the same.)  Unsigned
  // indices: the ring's size is a power of two, so the wrap is a mask.
  if (m->count > 0 && seq <= m->highest)
    for (unsigned i = 0; i < m->count; i++)
      if (m->seq[(m->first + i) % (unsigned)CLI_HELD_SEQS_MAX] == seq) return -1;
  if (m->count == 0 || seq > m->highest) m->highest = seq;
  if (m->count == CLI_HELD_SEQS_MAX) {
    m->first = (uint8_t)((m->first + 1) % CLI_HELD_SEQS_MAX);
    m->count--;
  }
  int at = (m->first + m->count) % CLI_HELD_SEQS_MAX;
  m->seq[at] = seq;
  m->at_us[at][0] = (uint8_t)now;
  m->at_us[at][1] = (uint8_t)(now >> 8);
  m->at_us[at][2] = (uint8_t)(now >> 16);
  m->newest_us = now;
  m->count++;
  return 0;
}

void seq_forget_all(struct cli *cli) {
  cli->seqs.first = 0;
  cli->seqs.count = 0;
}

void deliver_sim_data(struct cli *cli, const unsigned char *data, int n) {
  if (n < 0) n = 0;
  if (cli->uart) queue_msg(cli, data, n);
  else send_sim_data_line(cli, data, n);
  handle_sim_response(cli);
}

void forget_sim_request(struct cli *cli) {
  memset(cli->sim_request, 0, sizeof cli->sim_request);
  cli->sim_request_len = 0;
  cli->sim_retries = 0;
}

void handle_sim_response(struct cli *cli) {
  line_stats_answer(cli);
  stop_timer(cli->sim_timer);
  forget_sim_request(cli);
}

void send_uart_msg(struct cli *cli, const unsigned char *data, int count) {
  if (count < 0) count = 0;
  if (count > PROTO_MAX_PAYLOAD) count = PROTO_MAX_PAYLOAD;
  int32_t seq = cli->seq;
  cli->seq = (int32_t)((uint32_t)cli->seq + 1u);  // wraps to -2147483648
  if (send_with_copy(cli, MSG_SIM_DATA, seq, data, count) < 0) DLOG("Send uart msg: %m");
  // The module is busy with its card: the monitor's check waits a whole
  // period from now (it reads the time when it comes).
  cli->check_restart_us = line_stats_clock_us();
}

void start_sim_request(struct cli *cli, const unsigned char *data, int count) {
  if (count < 0) count = 0;
  if (count > CLI_REQUEST_MAX) count = CLI_REQUEST_MAX;
  // Under a flood the server socket may still hold datagrams that came
  // before this request (a batch left, or a rest): read them first, so
  // that none of them is taken for its answer.  Bounded: 8 batches.
  unsigned char copy[CLI_REQUEST_MAX];
  bool queued = cli->sock >= 0 && (cli->server_backlog || sock_resting(cli->sock, cli, cli_callback));
  for (int i = 0; queued && i < 8; i++) {
    unsigned char peek;
    if (recv(cli->sock, &peek, 1, MSG_PEEK | MSG_DONTWAIT) < 0) break;  // nothing waits
    if (data != copy) data = (const unsigned char *)memcpy(copy, data, (size_t)count);
    cli_callback(cli, APP_EV_READ, cli->sock);
    queued = cli->sock >= 0 && cli->server_backlog;
  }
  send_uart_msg(cli, data, count);
  if (data != cli->sim_request) memmove(cli->sim_request, data, (size_t)count);
  cli->sim_request_len = count;
  start_timer(cli->sim_timer, -1);
  line_stats_request(cli);
}

void sim_no_response(void *object) {
  struct cli *cli = (struct cli *)object;
  stop_timer(cli->sim_timer);
  if (cli->sim_retries >= CLI_SIM_MAX_RETRIES) {
    forget_sim_request(cli);
    line_stats_given_up(cli);
    return;
  }
  cli->sim_retries++;
  cli->stats.resends++;
  DLOG("cli %d no response resend", cli->id);
  send_uart_msg(cli, cli->sim_request, cli->sim_request_len);
  start_timer(cli->sim_timer, -1);
}

void network_checking(struct cli *cli, const unsigned char *data, int len) {
  if (cli_send(cli, data, len) < 0) LOGSYSERR();
}
