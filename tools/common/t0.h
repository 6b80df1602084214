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
//
// The engine holds no card: once a command is complete it stops and waits
// (pending()) until the caller has run the command on a card and hands the
// reply to answer().  The caller may take its time (a real card answers in
// up to half a second): bytes that arrive meanwhile are kept and taken up
// after the answer.  Status words that ask for a GET RESPONSE (9F xx,
// 61 xx) go to the terminal as they are.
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
  // every_class false: only commands of class A0 go by the GSM
  // instruction table, any other class is handed to the card with its
  // header alone (the virtual SIM refuses it at once, 6E 00).  true: every
  // class goes by the table (a real card decides for itself).
  explicit T0Card(bool every_class = false) : every_class_(every_class) {}

  // Takes bytes from the terminal; appends the bytes the card sends back to
  // `out` and finished exchanges to `events`.  Stops at a complete command
  // (pending()); the bytes after it wait for answer().
  void feed(std::span<const uint8_t> bytes, std::vector<uint8_t> &out,
            std::vector<T0Event> &events);
  // The command (header + data) waiting for the card's reply, or null.
  const std::vector<uint8_t> *pending() const {
    return state_ == State::kCard ? &buf_ : nullptr;
  }
  // The card's reply (response data + SW1 SW2) to pending(): appends what
  // goes to the terminal, then takes up the bytes that waited.  A reply of
  // fewer than two bytes counts as none (abandon()).
  void answer(std::span<const uint8_t> reply, std::vector<uint8_t> &out,
              std::vector<T0Event> &events);
  // No reply will come (the card failed or went): the command and the
  // bytes that waited are dropped, nothing goes to the terminal.
  void abandon();
  // Card reset: forgets any half-received command and anything pending.
  void reset();
  // True while the card waits for the rest of a header, of command data or
  // of a PPS request, or for the card's reply.
  bool busy() const { return state_ != State::kIdle; }
  // Command data bytes still expected after a header the card has taken
  // (0 when none).
  size_t data_wanted() const { return state_ == State::kData ? want_ : 0; }

 private:
  enum class State { kIdle, kHeader, kData, kPps, kCard };
  void take(std::span<const uint8_t> bytes, std::vector<uint8_t> &out,
            std::vector<T0Event> &events);
  void header_done(std::vector<uint8_t> &out);

  bool every_class_;
  State state_ = State::kIdle;
  std::vector<uint8_t> buf_;
  size_t want_ = 0;
  bool data_sent_ = false;          // the pending command carried command data
  std::vector<uint8_t> backlog_;    // bytes that came while the card worked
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
