// "+SIMDATA" hex: decode_sim_hex on its own (the count never exceeds its
// limit, and a decoded byte is what its two digits say), and whole lines
// through handle_sim_data on a channel.
//
// Input: a selector byte (bit 0: channel; bit 1: the line gets the prefix
// "+SIMDATA: \"" before the rest; the byte also sets the decoder's limit),
// then the text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_channels.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What one decoded pair must be: its digits up to the first non-digit
// (none: 0), as the two characters read behind "0x".
void check_pair(const char *text, unsigned char got) {
  int hi = hex_value(text[0]);
  int lo = text[1] ? hex_value(text[1]) : -1;
  int want = hi < 0 ? 0 : lo < 0 ? hi : hi * 16 + lo;
  if (got != want) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::channels();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Channels &ch = fuzz::channels();
  fuzz::Input in{data, size};
  const uint8_t sel = in.byte();
  fuzz::Text text(in.data, in.size);

  const int max = sel >> 2;  // 0..63
  unsigned char out[64 + 8];
  memset(out, 0xa5, sizeof out);
  int n = decode_sim_hex(text.p, out, max);
  if (n < 0 || n > max) abort();
  for (size_t i = max; i < sizeof out; i++)
    if (out[i] != 0xa5) abort();
  for (int i = 0; i < n; i++) check_pair(text.p + 2 * i, out[i]);

  struct cli *c = ch.pick(sel);
  std::string line = (sel & 2) ? std::string("+SIMDATA: \"") + text.p : std::string(text.p);
  handle_sim_data(c, line.data());
  ch.settle();
  return 0;
}
