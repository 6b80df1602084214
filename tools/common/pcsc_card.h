// A card in a PC/SC smart-card reader, through pcscd (libpcsclite): the
// card is held exclusively with protocol T=0, from its first reset until
// it is pulled out or powered down.  Built only where libpcsclite is found
// (VOK_HAVE_PCSC); the rest of the server does not depend on it.
#ifndef VOK_TOOLS_PCSC_CARD_H
#define VOK_TOOLS_PCSC_CARD_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/common/card.h"

namespace vt {

struct ReaderState {
  std::string name;
  Presence presence = Presence::kUnknown;  // kCard or kNoCard
  bool mute = false;                       // a card that does not answer
  bool in_use = false;                     // held exclusively by a program
  std::vector<uint8_t> atr;                // when a card is in
};

// The readers pcscd sees now, with their state.  False, with a reason,
// when pcscd cannot be asked.
bool pcsc_readers(std::vector<ReaderState> *readers, std::string *error);

class PcscCard : public Card {
 public:
  // `part` as configured, `reader` the name it matched: when the reader is
  // unplugged and comes back under another name, `part` finds it again.
  PcscCard(std::string part, std::string reader);
  ~PcscCard() override;
  PcscCard(const PcscCard &) = delete;
  PcscCard &operator=(const PcscCard &) = delete;

  std::string name() const override { return "pcsc:" + reader_; }
  bool slow() const override { return true; }
  bool takes_class(uint8_t) const override { return true; }
  CardReply reset() override;
  CardReply transmit(std::span<const uint8_t> apdu) override;
  void power_off() override;
  Presence presence() override;

 private:
  bool have_context(std::string *error);
  void drop_context();
  void drop_card(unsigned long how);
  CardReply connect();
  CardReply failed(long rv, const char *what);
  bool record_atr(std::vector<uint8_t> *atr, long *rv);
  bool find_reader_again();

  std::string part_, reader_;
  long context_ = 0;
  bool have_context_ = false;
  long handle_ = 0;
  bool connected_ = false;
  // pcscd's count of the reader's card events at the last look (or the
  // connection): a count that moved while a card is in both times is a
  // card pulled out and put back in between.
  unsigned long events_ = 0;
  bool have_events_ = false;
};

}  // namespace vt

#endif
