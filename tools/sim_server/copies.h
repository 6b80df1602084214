// The second copies of a channel's datagrams: every datagram of a gateway
// comes twice, 20 ms apart, byte for byte.  A datagram acted upon is
// remembered by a hash of its bytes in a small table, so that telling its
// copy apart costs one hash and a few compares, however many datagrams
// arrive.
#ifndef VOK_TOOLS_SIM_SERVER_COPIES_H
#define VOK_TOOLS_SIM_SERVER_COPIES_H

#include <stdint.h>

#include <span>

namespace vt::simsrv {

// A repeat within this window with the same bytes is taken as the copy.
constexpr int64_t kCopyWindowMs = 250;
// A login's copy: a busy gateway's copy can come late, and taken for a new
// login it would reset the card in the middle of the module's boot.
constexpr int64_t kLoginCopyWindowMs = 2000;

// 64-bit hash of the bytes, seeded once per process (so that nobody can
// aim datagrams at one slot).
uint64_t datagram_hash(std::span<const uint8_t> bytes);

class CopyTable {
 public:
  static constexpr int kSlots = 64;
  static constexpr int kProbe = 4;  // slots looked at per hash
  // True when a datagram of this hash was remembered within the window.
  bool seen(uint64_t hash, int64_t now_ms, int64_t window_ms = kCopyWindowMs) const;
  // Remembers it, in place of the oldest of its slots.
  void remember(uint64_t hash, int64_t now_ms);

 private:
  struct Slot {
    uint64_t hash = 0;
    int64_t at = -1;  // -1: empty
  };
  Slot slots_[kSlots];
};

}  // namespace vt::simsrv

#endif
