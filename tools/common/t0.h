// ISO/IEC 7816-3 T=0 byte exchange, both ends, as state machines fed with
// whatever bytes arrive (a serial link delivers them in arbitrary pieces).
//
// Card end (T0Card): after a header CLA INS P1 P2 P3 the card answers
//   - a command whose data flows to the card (SELECT, RUN GSM ALGORITHM,
//     ...): the procedure byte INS, then it takes P3 data bytes, then SW1 SW2;
//   - a command that returns data (READ BINARY, GET RESPONSE, STATUS, ...):
//     INS, P3 data bytes and SW1 SW2 when the command succeeds with that
//     length, otherwise SW1 SW2 alone;
//   - anything else: SW1 SW2 at once.
// A 0xFF where a header would start begins a PPS request; a well-formed one
// is accepted by echoing it, a malformed one is ignored.
#ifndef VOK_TOOLS_T0_H
#define VOK_TOOLS_T0_H

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "tools/common/simcard.h"

namespace vt {

// One finished exchange, for the trace.
struct T0Event {
  enum Kind { kApdu, kPps, kBadPps } kind;
  std::vector<uint8_t> command;   // APDU (header + data) or the PPS request
  std::vector<uint8_t> response;  // response data + SW, or the PPS answer
};

class T0Card {
 public:
  // `card` must outlive this object.
  explicit T0Card(SimCard *card) : card_(card) {}

  // Takes bytes from the terminal; appends the bytes the card sends back to
  // `out` and finished exchanges to `events`.
  void feed(std::span<const uint8_t> bytes, std::vector<uint8_t> &out,
            std::vector<T0Event> &events);
  // Card reset: returns the ATR, forgets any half-received command and
  // resets the card's file selection.
  std::vector<uint8_t> reset();
  // True while the card waits for the rest of a header, of command data or
  // of a PPS request.
  bool busy() const { return state_ != State::kIdle; }
  // Command data bytes still expected after a header the card has taken
  // (0 when none).
  size_t data_wanted() const { return state_ == State::kData ? want_ : 0; }

 private:
  enum class State { kIdle, kHeader, kData, kPps };
  void header_done(std::vector<uint8_t> &out, std::vector<T0Event> &events);

  SimCard *card_;
  State state_ = State::kIdle;
  std::vector<uint8_t> buf_;
  size_t want_ = 0;
};

// Total length of the PPS request that begins with `bytes` (PPSS PPS0 ...
// PCK), or 0 while PPS0 is not known yet.
size_t pps_length(std::span<const uint8_t> bytes);
// Check byte making the exclusive-or of a PPS message zero.
uint8_t pps_check(std::span<const uint8_t> without_pck);
// Length of the ATR at the start of `bytes` when it is complete, 0 while
// more bytes are needed.  TA1 (or -1 when absent) goes to *ta1.
size_t atr_length(std::span<const uint8_t> bytes, int *ta1);

// Terminal end of one APDU exchange.
class T0Terminal {
 public:
  enum class Status { kBusy, kDone, kError };

  // Starts an exchange of `apdu` (header + command data); returns the bytes
  // to send (the header).
  std::vector<uint8_t> start(std::span<const uint8_t> apdu);
  // Takes bytes from the card; appends bytes to send to `out`.  kDone once
  // SW1 SW2 arrived (response() holds data + SW); kError on a procedure
  // byte that makes no sense (error() says which).
  Status feed(std::span<const uint8_t> bytes, std::vector<uint8_t> &out);
  const std::vector<uint8_t> &response() const { return resp_; }
  const std::string &error() const { return error_; }

 private:
  enum class State { kIdle, kProcedure, kData, kSw2 };
  std::vector<uint8_t> apdu_;
  std::vector<uint8_t> resp_;
  std::string error_;
  State state_ = State::kIdle;
  size_t data_left_ = 0;
  size_t sent_ = 0;  // command data bytes already sent
};

}  // namespace vt

#endif
