// Second copies told apart by a hash lookup.
#include "tools/sim_server/copies.h"

#include <sys/random.h>
#include <time.h>

namespace vt::simsrv {

namespace {

uint64_t process_seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != (ssize_t)sizeof seed) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    seed = (uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15ull ^ (uint64_t)ts.tv_sec;
  }
  return seed;
}

}  // namespace

uint64_t datagram_hash(std::span<const uint8_t> bytes) {
  static const uint64_t seed = process_seed();
  // FNV-1a from a secret start, then a final mix so that the low bits
  // (the slot) depend on every byte.
  uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

bool CopyTable::seen(uint64_t hash, int64_t now_ms, int64_t window_ms) const {
  for (int i = 0; i < kProbe; i++) {
    const Slot &s = slots_[(hash + (uint64_t)i) % kSlots];
    if (s.at >= 0 && s.hash == hash && now_ms - s.at <= window_ms) return true;
  }
  return false;
}

void CopyTable::remember(uint64_t hash, int64_t now_ms) {
  Slot *oldest = nullptr;
  for (int i = 0; i < kProbe; i++) {
    Slot &s = slots_[(hash + (uint64_t)i) % kSlots];
    if (s.at < 0 || s.hash == hash) {
      oldest = &s;
      break;
    }
    if (!oldest || s.at < oldest->at) oldest = &s;
  }
  oldest->hash = hash;
  oldest->at = now_ms;
}

}  // namespace vt::simsrv
