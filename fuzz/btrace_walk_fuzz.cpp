// The frame-record walk on forged chains: records on the stack whose links
// point to other records, just past the stack's end, into the unmapped
// memory beyond, or anywhere at all.  The walk must end cleanly, within
// its limit, whatever the chain holds.
//
// Input: words, little-endian, 8 bytes each (the low bits of a link word
// say what it points to); the first word picks the starting record.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_support.h"
#include "lib/log/btrace.h"

namespace {

#if defined(__arm__)
constexpr uintptr_t kBias = 12;
#else
constexpr uintptr_t kBias = 0;
#endif
constexpr size_t kWords = 64;

uintptr_t stack_end;

uint64_t word(fuzz::Input &in) {
  uint64_t w = 0;
  for (int i = 0; i < 8; i++) w |= (uint64_t)in.byte() << (8 * i);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (btrace_init() != 0) fuzz::give_up("btrace_init");
  // The end of the stack mapping, as the walk's own bound.
  uintptr_t lo = 0;
  if (__btrace_scan_maps("/proc/self/maps", (uintptr_t)__builtin_frame_address(0), &lo,
                         &stack_end) != 0)
    fuzz::give_up("maps");
  return 0;
}

extern "C" __attribute__((noinline)) int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  alignas(16) uintptr_t w[kWords];
  memset(w, 0, sizeof w);
  fuzz::Input in{data, size};
  const size_t start = (size_t)(word(in) % kWords);
  for (size_t i = 0; i < kWords && in.size > 0; i++) {
    uint64_t v = word(in);
    switch (v & 3) {
      case 0:  // a record of the array
        w[i] = (uintptr_t)&w[(v >> 2) % kWords] + kBias;
        break;
      case 1:  // at or just past the stack's end
        w[i] = stack_end - 64 + (uintptr_t)((v >> 2) & 0x3ff);
        break;
      default:
        w[i] = (uintptr_t)v;
        break;
    }
  }
  void *out[kWords + 1];
  out[kWords] = reinterpret_cast<void *>(0x5a5a);
  const int max = (int)(size % (kWords + 1));
  int n = __btrace_from(reinterpret_cast<char *>(&w[start]) + kBias, w, out, max);
  if (n < 0 || n > max || out[kWords] != reinterpret_cast<void *>(0x5a5a)) abort();
  __asm__ volatile("" ::: "memory");
  return 0;
}
