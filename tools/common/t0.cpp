// T=0 byte exchange of the simulated SIM card and module.
#include "tools/common/t0.h"

#include <stdio.h>

namespace vt {

// Runs the T=0 byte exchange from both ends, with helpers that find the length of a PPS request or
// an ATR while bytes still arrive. T0Card collects a header, asks for command data with a
// procedure byte, then waits in kCard until answer() brings the reply; bytes arriving meanwhile go
// to a backlog that answer() replays. T0Terminal sends the header from start(), and its feed()
// follows the procedure bytes up to the status word. pps_length() gives 0 until PPS0 is in; FF 10
// 94 7B has one optional byte, so its length is 4.
size_t pps_length(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return 0;
  uint8_t pps0 = bytes[1];
  return 3 + ((pps0 >> 4) & 1) + ((pps0 >> 5) & 1) + ((pps0 >> 6) & 1);
}

// XOR of the bytes before PCK: FF 10 94 gives 7B.
uint8_t pps_check(std::span<const uint8_t> without_pck) {
  uint8_t x = 0;
  for (uint8_t b : without_pck) x ^= b;
  return x;
}

// Returns 0 while bytes are missing, so it can be called again as more arrive. For 3B 14 94
// "VSIM", T0 announces TA1 and 4 historical bytes: 2 + 1 + 4 = 7, and *ta1 is 94.
size_t atr_length(std::span<const uint8_t> b, int *ta1) {
  *ta1 = -1;
  if (b.size() < 2) return 0;
  uint8_t y = b[1] >> 4;
  size_t historical = b[1] & 15;
  bool need_tck = false;
  int level = 1;
  size_t pos = 2;  // behind TS and T0
  for (;;) {
    size_t count = __builtin_popcount(y);
    if (b.size() < pos + count) return 0;
    if (level == 1 && (y & 1)) *ta1 = b[pos];
    pos += count;
    if (!(y & 8)) break;
    // TD is the last byte of its group, so it lies just before pos; its upper half announces the
    // next group.
    uint8_t td = b[pos - 1];
    // A check byte TCK follows only when a protocol other than T=0 is named.
    if ((td & 15) != 0) need_tck = true;
    y = td >> 4;
    level++;
  }
  size_t total = pos + historical + (need_tck ? 1 : 0);
  return b.size() >= total ? total : 0;
}

void T0Card::reset() {
  state_ = State::kIdle;
  buf_.clear();
  backlog_.clear();
}

void T0Card::abandon() { reset(); }

void T0Card::feed(std::span<const uint8_t> bytes, std::vector<uint8_t> &out,
                  std::vector<T0Event> &events) {
  if (state_ == State::kCard) {
    backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
    return;
  }
  take(bytes, out, events);
}

void T0Card::take(std::span<const uint8_t> bytes, std::vector<uint8_t> &out,
                  std::vector<T0Event> &events) {
  for (size_t i = 0; i < bytes.size(); i++) {
    uint8_t b = bytes[i];
    switch (state_) {
      case State::kIdle:
        buf_.assign(1, b);
        state_ = b == 0xFF ? State::kPps : State::kHeader;
        break;
      case State::kHeader:
        buf_.push_back(b);
        if (buf_.size() == 5) header_done(out);
        break;
      case State::kData:
        buf_.push_back(b);
        if (--want_ == 0) {
          data_sent_ = true;
          state_ = State::kCard;
        }
        break;
      case State::kPps: {
        buf_.push_back(b);
        size_t len = pps_length(buf_);
        if (len && buf_.size() == len) {
          bool ok = pps_check(std::span<const uint8_t>(buf_).first(len - 1)) == buf_[len - 1];
          // Echoing the request accepts it; one with a wrong check byte gets no answer, only an
          // event.
          if (ok) out.insert(out.end(), buf_.begin(), buf_.end());
          events.push_back({ok ? T0Event::kPps : T0Event::kBadPps, buf_,
                            ok ? buf_ : std::vector<uint8_t>{}});
          state_ = State::kIdle;
        }
        break;
      }
      case State::kCard:
        break;
    }
    if (state_ == State::kCard) {
      // The card works on the command: what follows waits for its answer.
      backlog_.insert(backlog_.end(), bytes.begin() + i + 1, bytes.end());
      return;
    }
  }
}

void T0Card::header_done(std::vector<uint8_t> &out) {
  uint8_t cla = buf_[0], ins = buf_[1], p3 = buf_[4];
  bool by_table = every_class_ || cla == 0xA0;
  if (by_table && ins_sends_data(ins) && p3 > 0) {
    out.push_back(ins);
    want_ = p3;
    state_ = State::kData;
    return;
  }
  // Also reached by a sending instruction with P3 0, which has no data to ask for.
  data_sent_ = false;
  state_ = State::kCard;
}

void T0Card::answer(std::span<const uint8_t> reply, std::vector<uint8_t> &out,
                    std::vector<T0Event> &events) {
  if (state_ != State::kCard) return;
  if (reply.size() < 2) {
    // Too short to hold a status word: the command and the backlog are dropped without an event.
    abandon();
    return;
  }
  uint8_t cla = buf_[0], ins = buf_[1], p3 = buf_[4];
  size_t le = p3 ? p3 : 256;
  bool by_table = every_class_ || cla == 0xA0;
  // Data goes back only when the reply has exactly the length asked for: with P3 0A, 12 bytes
  // follow the procedure byte, while a reply of 67 06 is sent as just those two.
  bool with_data = !data_sent_ && by_table && ins_returns_data(ins) && reply.size() == le + 2;
  if (with_data) {
    out.push_back(ins);
    out.insert(out.end(), reply.begin(), reply.end());
  } else {
    // Only the status goes back: the data of such a command flowed to
    // the card, or the command failed.
    out.insert(out.end(), reply.end() - 2, reply.end());
  }
  events.push_back({T0Event::kApdu, buf_, std::vector<uint8_t>(reply.begin(), reply.end())});
  state_ = State::kIdle;
  std::vector<uint8_t> waiting;
  // Emptied before the replay, because take() puts bytes back into backlog_ when the next command
  // is complete.
  waiting.swap(backlog_);
  take(waiting, out, events);
}

std::vector<uint8_t> T0Terminal::start(std::span<const uint8_t> apdu) {
  apdu_.assign(apdu.begin(), apdu.end());
  apdu_.resize(apdu_.size() < 5 ? 5 : apdu_.size(), 0);
  resp_.clear();
  error_.clear();
  state_ = State::kProcedure;
  sent_ = 0;
  // Only the header goes out; feed() releases the command data when the card asks for it.
  return std::vector<uint8_t>(apdu_.begin(), apdu_.begin() + 5);
}

T0Terminal::Status T0Terminal::feed(std::span<const uint8_t> bytes, std::vector<uint8_t> &out) {
  uint8_t ins = apdu_.size() >= 5 ? apdu_[1] : 0;
  size_t p3 = apdu_.size() >= 5 ? apdu_[4] : 0;
  size_t outgoing = apdu_.size() - 5;  // command data we hold
  for (size_t i = 0; i < bytes.size(); i++) {
    uint8_t b = bytes[i];
    switch (state_) {
      case State::kIdle:
        error_ = "byte from the card outside an exchange";
        return Status::kError;
      case State::kProcedure:
        // Has to come before the status test below, which would take 60 for SW1.
        if (b == 0x60) break;  // null byte: the card needs more time
        // The instruction itself asks for all remaining bytes, its complement for one: for A4 that
        // is 5B. The cast is needed because ~ yields an int.
        if (b == ins || b == (uint8_t)~ins) {
          bool all = b == ins;
          if (outgoing > sent_) {
            size_t n = all ? outgoing - sent_ : 1;
            out.insert(out.end(), apdu_.begin() + 5 + sent_, apdu_.begin() + 5 + sent_ + n);
            sent_ += n;
          } else {
            // Bytes already received one at a time are subtracted: with P3 04 and one byte in, 3
            // are left.
            data_left_ = all ? (p3 ? p3 : 256) - resp_.size() : 1;
            state_ = State::kData;
          }
          break;
        }
        if ((b & 0xF0) == 0x60 || (b & 0xF0) == 0x90) {
          resp_.push_back(b);
          state_ = State::kSw2;
          break;
        }
        {
          char buf[64];
          snprintf(buf, sizeof buf, "unexpected procedure byte %02X", b);
          error_ = buf;
        }
        state_ = State::kIdle;
        return Status::kError;
      case State::kData:
        resp_.push_back(b);
        if (--data_left_ == 0) state_ = State::kProcedure;
        break;
      case State::kSw2:
        resp_.push_back(b);
        state_ = State::kIdle;
        if (i + 1 < bytes.size()) {
          error_ = "bytes after the status word";
          return Status::kError;
        }
        return Status::kDone;
    }
  }
  return Status::kBusy;
}

}  // namespace vt
