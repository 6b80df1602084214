// Which SIM-data sequence numbers of a channel may still be acted upon.
//
// The digest of a datagram covers only the key, the seq field and the id,
// and every datagram but SIM data is signed with seq = id: one captured
// login or keep-alive is a signature for SIM data with seq = id, and one
// captured request for any other payload under its seq.  A gateway numbers
// its SIM data 0, 1, 2, ... (every resend takes a new number), so each seq
// is acted upon once: the last kWindow below the highest seen are
// remembered, older ones are refused.
#ifndef VOK_TOOLS_SIM_SERVER_SEQ_WINDOW_H
#define VOK_TOOLS_SIM_SERVER_SEQ_WINDOW_H

#include <stdint.h>

namespace vt::simsrv {

class SeqWindow {
 public:
  static constexpr int kWindow = 256;
  // seq = id is taken only this close above the highest seq seen: the
  // gateway's own counter is about to reach it (a request and its three
  // resends).
  static constexpr int kIdLead = 4;
  // After a login, a seq this small that was used before is taken as the
  // counter of a restarted gateway starting over.
  static constexpr int kRestartSeqs = 4;

  enum class Verdict {
    kFresh,      // act upon it
    kRestarted,  // act upon it: the gateway's counter started over
    kReplayed,   // acted upon before, or older than the window
    kIdEarly,    // seq = id while the gateway's counter is not near it
  };

  // The verdict on SIM data with this seq on channel `id`; a seq acted
  // upon is remembered.
  Verdict take(int32_t seq, int32_t id);
  // A login was accepted: the next SIM data may start the counter over.
  void login() { restart_ok_ = true; }
  bool any() const { return any_; }
  int32_t highest() const { return (int32_t)hi_; }

 private:
  bool used(uint32_t back) const { return bits_[back / 64] >> (back % 64) & 1; }
  void mark(uint32_t back) { bits_[back / 64] |= (uint64_t)1 << (back % 64); }
  void advance(uint32_t by);
  void start_at(uint32_t seq);

  bool any_ = false;         // a seq was acted upon in this session
  uint32_t hi_ = 0;          // the highest seq acted upon
  uint64_t bits_[kWindow / 64] = {};  // bit n: hi_ - n was acted upon
  bool id_used_ = false;     // seq = id taken in this session
  bool restart_ok_ = false;  // a login came since the last SIM data acted upon
};

const char *verdict_name(SeqWindow::Verdict v);

}  // namespace vt::simsrv

#endif
