// The socket protocol between pcscd's virtual-reader driver (vpcd) and
// the program that plays the card in it.  The driver listens on TCP (port
// 35963 for its first reader); the card connects.  Each message, both
// ways, is a 2-byte big-endian length and that many bytes.  A 1-byte
// message from the driver is a control: 0 power off, 1 power on, 2 reset,
// 4 "send the ATR" (answered with the ATR); any other message is a command
// APDU, answered with the response data and the status word.  Power-on and
// reset get no answer.
#ifndef VOK_TOOLS_VPCD_H
#define VOK_TOOLS_VPCD_H

#include <stdint.h>

#include <optional>
#include <span>
#include <vector>

namespace vt {

constexpr uint16_t kVpcdPort = 35963;

enum class VpcdControl : uint8_t { kPowerOff = 0, kPowerOn = 1, kReset = 2, kAtr = 4 };

// The message framed for the socket.
std::vector<uint8_t> vpcd_frame(std::span<const uint8_t> message);

// Cuts the byte stream of the socket into messages, however it arrives.
class VpcdReader {
 public:
  void feed(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // The next complete message, or nothing while it is still incomplete.
  std::optional<std::vector<uint8_t>> next();
  void clear() { buf_.clear(); }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace vt

#endif
