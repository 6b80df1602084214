// The serial byte stream of a channel in serial-link mode, both ways: bytes
// from the module (read from the port, or handed to handle_uart_callback as
// one read; "RST" alone resets the SIM session), answers from the server on
// their way to the module through the PPS rewrite (queued and written by
// the 1 ms writer, or written by send_net_msg at once), and time passing
// (the 10 ms collector sends the module's bytes, the 400 ms answer timer
// resends).  An answer with nothing ahead of it must reach the module as
// the card sent it, the PPS response alone rewritten.
//
// Input: a series of steps, each an op byte (bits 0-2: what; bit 3: a
// ninth length bit), a length byte and that many bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "fuzz/fuzz_channels.h"

namespace {

enum Op { kModuleRead, kModulePort, kAnswerQueued, kAnswerDirect, kTime10, kTime400, kRst };

void flush_writer(struct cli *c) {
  for (int i = 0; i < CLI_BUF_SIZE && QueueGetDataCount(&c->to_module) > 0; i++) fuzz::writer_tick(c);
}

// Reads what waits at the module's end, up to room bytes.
size_t module_read(int module, unsigned char *to, size_t room) {
  size_t have = 0;
  ssize_t r;
  while (have < room && (r = read(module, to + have, room - have)) > 0) have += (size_t)r;
  return have;
}

// Empties the writer's queue as flush_writer() does, reading the module's
// end as it goes: a stream socket holds only a few hundred one-byte writes.
size_t flush_and_collect(struct cli *c, int module, unsigned char *got, size_t room) {
  size_t have = 0;
  for (int i = 0; i < CLI_BUF_SIZE && QueueGetDataCount(&c->to_module) > 0; i++) {
    fuzz::writer_tick(c);
    if (i % 64 == 63) have += module_read(module, got + have, room - have);
  }
  return have + module_read(module, got + have, room - have);
}

// What the module reads must be the answer byte for byte, except that the
// card's PPS response FF 10 x y, given to a request that began with 0xFF,
// reads FF 10 11 FE.
void check_as_sent(const unsigned char *got, size_t have, const uint8_t *d, size_t n, bool pps) {
  unsigned char want[CLI_BUF_SIZE];
  if (n > sizeof want) n = sizeof want;
  memcpy(want, d, n);
  if (pps && n >= 2 && d[1] == 0x10) {
    if (n > 2) want[2] = 0x11;
    if (n > 3) want[3] = PPS_CHECK_BYTE;
  }
  if (have != n || memcmp(got, want, n) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::channels();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Channels &ch = fuzz::channels();
  struct cli *c = ch.serial;
  struct uart *u = ch.uart;
  fuzz::Input in{data, size};
  while (in.size > 0) {
    const uint8_t op = in.byte();
    size_t want = in.byte() | (size_t)((op >> 3) & 1) << 8;
    size_t n;
    const uint8_t *d = in.take(want, &n);
    switch ((op & 7) % 7) {
      case kModuleRead:
        handle_uart_callback(u, d, (int)n);
        break;
      case kModulePort:
        if (u->fd >= 0 && n > 0 && write(ch.module, d, n) > 0) uart_callback(u, APP_EV_READ, u->fd);
        break;
      case kAnswerQueued: {
        // With nothing ahead of it in the stream, the answer must reach
        // the module as sent (a PPS response as rewritten).
        const bool alone = QueueGetDataCount(&c->to_module) == 0 && c->pps_left == 0;
        const bool pps = c->pps_armed && n > 0 && d[0] == 0xFF;
        if (!alone) {
          deliver_sim_data(c, d, (int)n);
          flush_writer(c);
          break;
        }
        fuzz::drain(ch.module);
        deliver_sim_data(c, d, (int)n);
        unsigned char got[CLI_BUF_SIZE + 1];
        check_as_sent(got, flush_and_collect(c, ch.module, got, sizeof got), d, n, pps);
        break;
      }
      case kAnswerDirect:
        send_net_msg(u, d, (int)n);
        break;
      case kTime10:
        fuzz::pass_time(CLI_NET_WRITE_MS);
        break;
      case kTime400:
        fuzz::pass_time(CLI_SIM_TIMEOUT_MS);
        break;
      case kRst:
        handle_uart_callback(u, reinterpret_cast<const unsigned char *>("RST"), 3);
        break;
    }
    ch.drain_all();
  }
  flush_writer(c);
  ch.settle();
  return 0;
}
