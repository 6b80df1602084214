// Server datagrams as a channel takes them: a series of datagrams to one of
// the two channels (line mode or serial-link mode), each either read from
// the channel's socket (sender check included) or handed to handle_net_msg
// directly, with some time passing between them.
//
// Input: a selector byte (bit 0: channel; bit 1: through the socket;
// bits 2-3: time between datagrams; bit 4: digests verified; bit 5: the
// command gate and the budget of unasked SIM data off; bit 6: every type
// that cannot be checked accepted unsigned), then datagrams, each led by its length as two bytes,
// little-endian (cut to what is left).
#include <stddef.h>
#include <stdint.h>

#include "fuzz/fuzz_channels.h"

namespace {
constexpr int kGapMs[] = {0, 20, 400, 2000};
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::channels();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Channels &ch = fuzz::channels();
  fuzz::Input in{data, size};
  const uint8_t sel = in.byte();
  struct cli *c = ch.pick(sel);
  // The options of this input; setting them also forgets the gateway's
  // last machine reboot, so that no input depends on the one before.
  guard_options o = {(sel & 32) ? 0 : GUARD_COMMAND_WINDOW_S * 1000,
                     (sel & 32) ? 0 : GUARD_MACHINE_REBOOT_WINDOW_S * 1000, false, (sel & 16) != 0};
  o.accept_unsigned = (sel & 64) ? ~0u : 0u;
  if (sel & 32) o.unasked_rate = 0;
  server_guard_set_options(&o);
  while (in.size > 0) {
    size_t want = in.byte();
    want |= (size_t)in.byte() << 8;
    size_t n;
    const uint8_t *d = in.take(want, &n);
    if (sel & 2)
      fuzz::server_datagram(ch, c, d, n);
    else
      handle_net_msg(c, d, (int)n);
    if (kGapMs[(sel >> 2) & 3]) fuzz::pass_time(kGapMs[(sel >> 2) & 3]);
    // The serial writer empties the queue towards the module.
    while (c->uart && QueueGetDataCount(&c->to_module) > 0) fuzz::writer_tick(c);
    ch.drain_all();
  }
  ch.settle();
  return 0;
}
