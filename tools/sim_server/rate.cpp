// A token bucket per card.
#include "tools/sim_server/rate.h"

#include "tools/common/args.h"

namespace vt::simsrv {

std::optional<Rate> parse_rate(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<long long> n = parse_int(std::string(text.substr(0, slash)));
  std::optional<long long> m = parse_int(std::string(text.substr(slash + 1)));
  if (!n || !m || *n < 1 || *m < 1 || *n > 1000000 || *m > 1000000) return std::nullopt;
  return Rate{(int)*n, (int)*m};
}

bool RateLimit::take(int64_t now_ms) {
  const int64_t cost = (int64_t)rate_.seconds * 1000;
  const int64_t full = (int64_t)rate_.count * cost;
  if (units_ < 0) {
    units_ = full;
  } else if (now_ms > at_) {
    int64_t add = (now_ms - at_) * rate_.count;
    units_ = full - units_ < add ? full : units_ + add;
  }
  at_ = now_ms;
  if (units_ < cost) return false;
  units_ -= cost;
  return true;
}

}  // namespace vt::simsrv
