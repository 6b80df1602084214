// How often a card may run its authentication algorithm: N times in M
// seconds, in bursts of at most N (a bucket of N tokens filled at N per M
// seconds).  A card is a key holder, not an oracle: a gateway runs the
// algorithm a few times a minute at most, a cloning attack needs it run
// many thousand times.
#ifndef VOK_TOOLS_SIM_SERVER_RATE_H
#define VOK_TOOLS_SIM_SERVER_RATE_H

#include <stdint.h>

#include <optional>
#include <string_view>

namespace vt::simsrv {

struct Rate {
  int count = 10;    // N
  int seconds = 60;  // M
};

// "N/M" (N and M from 1 to 1000000); nothing when malformed.
std::optional<Rate> parse_rate(std::string_view text);

class RateLimit {
 public:
  explicit RateLimit(Rate r = {}) : rate_(r) {}
  // True when one more may go now (and takes it).
  bool take(int64_t now_ms);

 private:
  Rate rate_;
  // Tokens in units of 1/(N) ms-token: one use costs M*1000 units, each
  // millisecond adds N.  Full at the start.
  int64_t units_ = -1;
  int64_t at_ = 0;
};

}  // namespace vt::simsrv

#endif
