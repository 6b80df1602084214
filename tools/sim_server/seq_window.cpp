// Sequence numbers of SIM data acted upon, per channel.
#include "tools/sim_server/seq_window.h"

namespace vt::simsrv {

void SeqWindow::advance(uint32_t by) {
  if (by >= (uint32_t)kWindow) {
    for (uint64_t &b : bits_) b = 0;
  } else {
    // Shift the bit set up by `by`: bit n moves to n + by.
    constexpr int kWords = kWindow / 64;
    uint32_t words = by / 64, bits = by % 64;
    for (int i = kWords - 1; i >= 0; i--) {
      uint64_t v = 0;
      int from = i - (int)words;
      if (from >= 0) {
        v = bits_[from] << bits;
        if (bits && from > 0) v |= bits_[from - 1] >> (64 - bits);
      }
      bits_[i] = v;
    }
  }
  hi_ += by;
}

void SeqWindow::start_at(uint32_t seq) {
  for (uint64_t &b : bits_) b = 0;
  hi_ = seq;
  any_ = true;
  id_used_ = false;
  mark(0);
}

SeqWindow::Verdict SeqWindow::take(int32_t seq_field, int32_t id) {
  uint32_t seq = (uint32_t)seq_field;
  // Distance from the highest seq acted upon, in the gateway's wrapping
  // counter; before any, the counter is taken to be just below 0.
  int32_t ahead = any_ ? (int32_t)(seq - hi_) : (int32_t)(seq + 1);
  bool restart = restart_ok_ && any_ && seq < (uint32_t)kRestartSeqs && ahead <= 0;
  if (restart) {
    restart_ok_ = false;
    start_at(seq);
    if (seq_field == id) id_used_ = true;
    return Verdict::kRestarted;
  }
  if (seq_field == id) {
    if (id_used_ || ahead <= 0 || ahead > kIdLead) return any_ && ahead <= 0 ? Verdict::kReplayed
                                                                             : Verdict::kIdEarly;
  }
  if (!any_) {
    // The first SIM data of the session: the server may have started
    // after the gateway, whose counter can be anywhere.
    start_at(seq);
  } else if (ahead > 0) {
    advance((uint32_t)ahead);
    mark(0);
  } else {
    uint32_t back = (uint32_t)-ahead;
    if (back >= (uint32_t)kWindow || used(back)) return Verdict::kReplayed;
    mark(back);
  }
  if (seq_field == id) id_used_ = true;
  restart_ok_ = false;
  return Verdict::kFresh;
}

const char *verdict_name(SeqWindow::Verdict v) {
  switch (v) {
    case SeqWindow::Verdict::kFresh: return "fresh";
    case SeqWindow::Verdict::kRestarted: return "restarted";
    case SeqWindow::Verdict::kReplayed: return "replayed";
    case SeqWindow::Verdict::kIdEarly: return "id-early";
  }
  return "?";
}

}  // namespace vt::simsrv
