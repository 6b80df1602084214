// Telephony lines as a channel's link takes them: one datagram from the
// stand-in telephony process, read by ata_info_callback (framing into
// lines, the line limit) and acted on line by line (process_ata_info: every
// command, "+SIMDATA" included).
//
// Input: a selector byte (bit 0: channel), then the datagram.
#include <stddef.h>
#include <stdint.h>

#include "fuzz/fuzz_channels.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::channels();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Channels &ch = fuzz::channels();
  fuzz::Input in{data, size};
  struct cli *c = ch.pick(in.byte());
  fuzz::telephony_datagram(ch, c, in.data, in.size);
  ch.drain_all();
  ch.settle();
  return 0;
}
