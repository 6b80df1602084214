// Two channels for the targets that drive a channel: line 1 in line mode
// and line 2 in serial-link mode, with a stand-in SIM server on
// 127.0.0.1:kServerPort, a stand-in telephony process on "/tmp/.vok<line>"
// for each line and the module's end of line 2's serial port.  Everything the
// channels send is read and dropped after each input, and time is moved on
// so that their timers fire and every short-lived record is released: the
// channels' state stays bounded over millions of inputs.
#ifndef VOK_FUZZ_CHANNELS_H
#define VOK_FUZZ_CHANNELS_H

#include "app/callback.h"
#include "app/cli.h"
#include "app/mmon.h"
#include "app/uart.h"
#include "fuzz/fuzz_support.h"
#include "lib/app/app.h"

namespace fuzz {

// Outside the channels' ports (50001..60000) and the automatic ones.
constexpr uint16_t kServerPort = 40000;

struct Channels {
  int server = -1;          // the SIM server's socket
  int tel[3] = {-1, -1, -1};  // telephony stand-ins by line
  int module = -1;          // the module's end of line 2's serial link
  struct cli *line_mode = nullptr;
  struct cli *serial = nullptr;
  struct uart *uart = nullptr;

  // The channel picked by a selector byte of the input.
  struct cli *pick(uint8_t selector) const { return selector & 1 ? serial : line_mode; }

  // Drops what the channels sent, lets `ms` pass on the timers' clock
  // (longer than the 2000 ms a received sequence number is held, so that
  // every short-lived record is released) and drops what that sent.
  // Then both channels are put back to the state they were created in, so
  // that an input does the same whatever came before it (a finding can be
  // replayed alone) and leaves no memory behind that the next input frees
  // (libFuzzer would take that for a leak and check the heap each time).
  void settle(int ms = CLI_MSG_LIFETIME_MS + 100) {
    drain_all();
    pass_time(ms);
    drain_all();
    restore(line_mode);
    restore(serial);
  }
  // What an input may have changed that outlives its time: the SIM state,
  // the serial writer and collector, the state report, the reboot watch,
  // the "MDOWN" flag and the PPS state.  The periodic timers (keep-alive,
  // port change, monitor) run on, as in the field.
  static void restore(struct cli *c) {
    clean_all_msg(c);
    stop_timer(c->sim_timer);
    if (c->net_write_timer) stop_timer(c->net_write_timer);
    stop_timer(c->mstate_timer);
    mmon_stop_reboot(c);
    c->module_state = MSTATE_IDLE;
    c->down = 0;
    c->pps_state = 0;
    server_guard_start(c);  // the gate's windows and the reply budget
  }
  void drain_all() const {
    drain(server);
    drain(tel[1]);
    drain(tel[2]);
    drain(module);
  }
};

// Sets up the namespaces and both channels once per process.
inline Channels &channels() {
  static Channels *ch = [] {
    Channels *c = new Channels;
    enter_namespaces();
    private_dev();
    quiet_log();
    Clock::install();
    c->server = udp_socket(kServerPort);
    c->tel[1] = unix_dgram_socket("/tmp/.vok1");
    c->tel[2] = unix_dgram_socket("/tmp/.vok2");
    c->module = fake_serial_port(6);
    char server[32];
    snprintf(server, sizeof server, "127.0.0.1:%u", (unsigned)kServerPort);
    c->line_mode = cli_create(nullptr, 1, server, 7, "fuzzkey");
    c->uart = uart_create(6);
    if (!c->uart) give_up("uart_create");
    // The port opened, its settings made, the uart's descriptor becomes one
    // end of a stream socket pair: a pseudo-terminal costs a kernel work
    // item per byte, which would slow the targets down tenfold.  The port's
    // settings are not what these targets test.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) give_up("socketpair");
    if (dup2(pair[0], c->uart->fd) < 0) give_up("dup2");
    close(pair[0]);
    close(c->module);
    c->module = pair[1];
    c->serial = cli_create(c->uart, 2, server, 7, "fuzzkey");
    if (!c->line_mode || !c->serial) give_up("cli_create");
    c->settle();
    return c;
  }();
  return *ch;
}

// Sends a datagram to a channel from the stand-in server and lets the
// channel read it, as the loop would when the socket is readable.
inline void server_datagram(const Channels &ch, struct cli *c, const void *data, size_t n) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)c->local_port);
  if (sendto(ch.server, data, n, 0, (struct sockaddr *)&a, sizeof a) < 0) return;
  cli_callback(c, APP_EV_READ, c->sock);
}

// Sends a datagram to a channel's telephony link from its stand-in and lets
// the link read it.
inline void telephony_datagram(const Channels &ch, struct cli *c, const void *data, size_t n) {
  if (!c->callback_link) return;
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.vok_cli%d", c->line);
  if (sendto(ch.tel[c->line], data, n, 0, (struct sockaddr *)&a, sizeof a) < 0) return;
  ata_info_callback(c->callback_link, APP_EV_READ, c->callback_link->sock);
}

// One tick of the serial writer: a millisecond passes on the clock (the
// writer holds a byte back within a millisecond of one it wrote at once),
// and no other timer fires.
inline void writer_tick(struct cli *c) {
  Clock::advance_ms(CLI_UART_WRITE_MS);
  struct timeval now;
  timer_now(&now);
  uart_write(c);
}

}  // namespace fuzz

#endif
