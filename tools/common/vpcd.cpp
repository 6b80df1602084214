// Framing of the virtual-reader driver's socket.
#include "tools/common/vpcd.h"

namespace vt {

std::vector<uint8_t> vpcd_frame(std::span<const uint8_t> message) {
  std::vector<uint8_t> out;
  out.reserve(message.size() + 2);
  out.push_back((uint8_t)(message.size() >> 8));
  out.push_back((uint8_t)message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::optional<std::vector<uint8_t>> VpcdReader::next() {
  if (buf_.size() < 2) return std::nullopt;
  size_t len = (size_t)buf_[0] << 8 | buf_[1];
  if (buf_.size() < 2 + len) return std::nullopt;
  std::vector<uint8_t> msg(buf_.begin() + 2, buf_.begin() + 2 + len);
  buf_.erase(buf_.begin(), buf_.begin() + 2 + len);
  return msg;
}

}  // namespace vt
