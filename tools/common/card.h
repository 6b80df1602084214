// The card behind a line of the SIM server: what the server's T=0 engine
// and its line-mode path ask of a card, whatever holds it.  The virtual SIM
// (simcard.h) is one kind; a card in a PC/SC reader (pcsc_card.h) another.
//
// The calls may block (a reader answers in 10 to 500 ms): a card whose
// slow() is true is only ever called from a thread of its own (card_port.h),
// never from the server's loop, and never from two threads at once.
#ifndef VOK_TOOLS_CARD_H
#define VOK_TOOLS_CARD_H

#include <stdint.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tools/common/simcard.h"

namespace vt {

// What is known about a card's place.
enum class Presence {
  kUnknown,    // not looked at yet
  kCard,       // a card is there
  kNoCard,     // the reader is there, empty
  kNoReader,   // the reader is gone (unplugged)
  kNoService,  // the smart-card service cannot be reached
};
const char *presence_name(Presence p);  // "card", "no-card", "no-reader", ...

struct CardReply {
  bool ok = false;
  std::vector<uint8_t> bytes;  // the ATR, or the response data + SW1 SW2
  std::string error;           // why not, when !ok
  Presence presence = Presence::kCard;  // when !ok: where the card stands
  bool stale = false;  // not given to the card: it waited longer than allowed
};

class Card {
 public:
  virtual ~Card() = default;

  // What serves the line, for traces: "virtual", "pcsc:<reader name>".
  virtual std::string name() const = 0;
  // True when the calls may block for long: the card is then served off
  // the loop, on a thread of its own.
  virtual bool slow() const = 0;
  // True when a command of class `cla` is to be run by the T=0 engine as
  // the GSM instruction table says (command data to the card, or response
  // data from it); false when the card refuses the class at once, from the
  // header alone.  The virtual SIM knows class A0 only; a real card is
  // asked about every class.
  virtual bool takes_class(uint8_t cla) const = 0;

  // Powers the card up, or resets it when it is powered: the ATR.
  virtual CardReply reset() = 0;
  // One command APDU (header + command data): the response data and the
  // status word.  A card that was reset by nobody is powered up first.
  virtual CardReply transmit(std::span<const uint8_t> apdu) = 0;
  // Powers the card down (the next call powers it up again).
  virtual void power_off() = 0;
  // Whether a card is there now.  Quick: asks, never waits for a change.
  virtual Presence presence() = 0;
};

// The virtual SIM of simcard.h, with the identity of channel `id`.
class VirtualCard : public Card {
 public:
  explicit VirtualCard(int32_t id) : sim_(default_identity(id)) {}
  std::string name() const override { return "virtual"; }
  bool slow() const override { return false; }
  bool takes_class(uint8_t cla) const override { return cla == 0xA0; }
  CardReply reset() override;
  CardReply transmit(std::span<const uint8_t> apdu) override;
  void power_off() override { sim_.reset(); }
  Presence presence() override { return Presence::kCard; }
  const SimCard &sim() const { return sim_; }

 private:
  SimCard sim_;
};

}  // namespace vt

#endif
