// A gateway channel as the SIM server knows it: where it was seen, its card,
// the state of the command the card works on, and the server's counters.
#ifndef VOK_TOOLS_SIM_SERVER_CHANNELS_H
#define VOK_TOOLS_SIM_SERVER_CHANNELS_H

#include <netinet/in.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/card_port.h"
#include "tools/common/t0.h"

namespace vt::simsrv {

// The second copy of a datagram follows the first after 20 ms; a repeat
// within this window with the same bytes is taken as that copy.
constexpr int64_t kCopyWindowMs = 250;

// "127.0.0.1:50001"
std::string addr_text(const struct sockaddr_in &a);
bool same_addr(const struct sockaddr_in &a, const struct sockaddr_in &b);

struct Channel {
  Channel(int32_t channel_id, std::unique_ptr<CardPort> port)
      : id(channel_id), card(std::move(port)), t0(card->takes_class(0x00)) {}
  int32_t id;
  struct sockaddr_in addr = {};  // where the channel was last seen
  bool seen() const { return addr.sin_port != 0; }
  std::unique_ptr<CardPort> card;
  T0Card t0;
  Presence shown = Presence::kUnknown;  // the card's state as last traced
  // Counts the resets of the card: an answer to a command from before the
  // last reset is dropped.
  unsigned generation = 0;
  bool t0_asked = false;              // a command of the T=0 engine is with the card
  std::vector<uint8_t> t0_out;        // T=0 bytes put together for the next answer
  struct sockaddr_in answer_to = {};  // where that answer goes
  int32_t seq = 0;  // sequence numbers of our SIM-data answers
  struct Recent {
    int64_t at;
    std::vector<uint8_t> bytes;
  };
  std::deque<Recent> recent;  // for telling second copies apart
  std::vector<uint8_t> last_request;
  std::vector<uint8_t> last_answer;  // payload of the last SIM-data answer
  bool last_answer_lost = false;     // dropped or still held back by us
  std::vector<uint8_t> net_check;    // last network check sent, for its echo
  int state = 0;                     // last module state reported
};

struct Counters {
  std::map<uint16_t, unsigned> rx, tx;
  unsigned bad_digest = 0, bad_magic = 0, short_dgram = 0, copies = 0;
  unsigned sim_answered = 0, echo_ok = 0, echo_bad = 0, dropped = 0, delayed = 0, duplicated = 0;
  unsigned no_card = 0, card_errors = 0, cards_gone = 0;
};

}  // namespace vt::simsrv

#endif
