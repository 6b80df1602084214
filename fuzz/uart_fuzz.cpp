// The serial byte stream of a channel in serial-link mode, both ways: bytes
// from the module (read from the port, or handed to handle_uart_callback as
// one read; "RST" alone resets the SIM session), answers from the server on
// their way to the module through the PPS rewrite (queued and written by
// the 1 ms writer, or written by send_net_msg at once), and time passing
// (the 10 ms collector sends the module's bytes, the 400 ms answer timer
// resends).
//
// Input: a series of steps, each an op byte (bits 0-2: what; bit 3: a
// ninth length bit), a length byte and that many bytes.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "fuzz_channels.h"

namespace {

enum Op { kModuleRead, kModulePort, kAnswerQueued, kAnswerDirect, kTime10, kTime400, kRst };

void flush_writer(struct cli *c) {
  for (int i = 0; i < CLI_BUF_SIZE && QueueGetDataCount(&c->to_module) > 0; i++) uart_write(c);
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
      case kAnswerQueued:
        deliver_sim_data(c, d, (int)n);
        flush_writer(c);
        break;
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
