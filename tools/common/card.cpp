// The virtual SIM as a card of the SIM server.
#include "tools/common/card.h"

namespace vt {

// The last return serves a value outside the enumeration.
const char *presence_name(Presence p) {
  switch (p) {
    case Presence::kUnknown: return "unknown";
    case Presence::kCard: return "card";
    case Presence::kNoCard: return "no-card";
    case Presence::kNoReader: return "no-reader";
    case Presence::kNoService: return "no-service";
  }
  return "unknown";
}

CardReply VirtualCard::reset() {
  sim_.reset();
  CardReply r;
  r.ok = true;
  r.bytes = SimCard::atr();
  return r;
}

// Always ok: a command the SIM refuses is still a reply, with the refusal in the status word at
// the end of bytes.
CardReply VirtualCard::transmit(std::span<const uint8_t> apdu) {
  CardReply r;
  r.ok = true;
  r.bytes = sim_.process(apdu);
  return r;
}

}  // namespace vt
