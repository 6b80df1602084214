// A gateway channel as the SIM server knows it: where it was seen, its card,
// the state of the command the card works on, and the server's counters.
#ifndef VOK_TOOLS_SIM_SERVER_CHANNELS_H
#define VOK_TOOLS_SIM_SERVER_CHANNELS_H

#include <netinet/in.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/card_port.h"
#include "tools/common/t0.h"
#include "tools/sim_server/copies.h"
#include "tools/sim_server/rate.h"
#include "tools/sim_server/seq_window.h"

namespace vt::simsrv {

// "127.0.0.1:50001"
std::string addr_text(const struct sockaddr_in &a);
bool same_addr(const struct sockaddr_in &a, const struct sockaddr_in &b);

struct Channel {
  Channel(int32_t channel_id, std::unique_ptr<CardPort> port, Rate auth_rate)
      : id(channel_id), card(std::move(port)), t0(card->takes_class(0x00)), auth(auth_rate) {}
  int32_t id;
  // The channel's home: set by its first datagram, moved only by a login
  // or a keep-alive.
  struct sockaddr_in addr = {};
  bool seen() const { return addr.sin_port != 0; }
  int64_t heard_at = 0;  // last datagram taken from the home
  SeqWindow window;      // SIM-data seqs acted upon
  CopyTable copies;      // datagrams taken, for their second copies
  // Datagrams refused: from another address than the home, and SIM data
  // whose seq was used.  Summed up in one line per channel every 10 s.
  unsigned foreign = 0, replayed = 0;
  unsigned foreign_untold = 0, replayed_untold = 0;
  struct sockaddr_in foreign_from = {};  // the last refused sender
  bool refusals_timer = false;           // a summary line is due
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
  std::vector<uint8_t> last_request;
  std::vector<uint8_t> last_answer;  // payload of the last SIM-data answer
  bool last_answer_lost = false;     // dropped or still held back by us
  std::vector<uint8_t> net_check;    // last network check sent, for its echo
  int state = 0;                     // last module state reported
  RateLimit auth;                    // RUN GSM ALGORITHM on the card
  bool auth_limiting = false;        // in a spell of refused ones
  unsigned auth_limited = 0;         // refused in this spell
  unsigned card_dropped = 0;         // commands the card was not given
};

struct Counters {
  std::map<uint16_t, unsigned> rx, tx;
  unsigned bad_digest = 0, bad_magic = 0, short_dgram = 0, copies = 0;
  unsigned sim_answered = 0, echo_ok = 0, echo_bad = 0, dropped = 0, delayed = 0, duplicated = 0;
  unsigned no_card = 0, card_errors = 0, cards_gone = 0;
  // Refused: from another address than the channel's, a seq used before,
  // from outside the gateway's networks, of a line the table does not
  // name, SIM data of a channel that never logged in.
  unsigned foreign = 0, replayed = 0, outside = 0, unknown_line = 0, no_login = 0;
  unsigned restarts = 0, moves = 0;
  unsigned auth_limited = 0, card_dropped = 0;
};

}  // namespace vt::simsrv

#endif
