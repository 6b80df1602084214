// Boot-time SIM reads of a simulated module.
#include "tools/common/boot.h"

#include "tools/common/apdu.h"
#include "tools/common/hex.h"

namespace vt {

namespace {
// The file id follows the header as two data bytes, high byte first: 0x7F20 ends the command with
// 02 7F 20.
std::vector<uint8_t> select(uint16_t fid) {
  return {0xA0, 0xA4, 0x00, 0x00, 0x02, (uint8_t)(fid >> 8), (uint8_t)fid};
}
std::vector<uint8_t> short_cmd(uint8_t ins, uint8_t p3) { return {0xA0, ins, 0x00, 0x00, p3}; }
}  // namespace

BootScript::BootScript(const std::array<uint8_t, 16> &rand) : rand_(rand) {}

// Starts the script over. Results of an earlier run stay until new answers replace them.
std::vector<uint8_t> BootScript::first() {
  step_ = 0;
  error_.clear();
  return command(0);
}

// Builds the command from the step and from what earlier answers left in waiting_ and ef_size_, so
// it is right only for the step now due.
std::vector<uint8_t> BootScript::command(int step) const {
  switch (step) {
    case 0: return select(0x3F00);
    case 1: return short_cmd(0xC0, waiting_);
    case 2: return select(0x2FE2);
    case 3: return short_cmd(0xC0, waiting_);
    case 4: return short_cmd(0xB0, (uint8_t)ef_size_);
    case 5: return select(0x7F20);
    case 6: return short_cmd(0xC0, waiting_);
    case 7: return select(0x6F07);
    case 8: return short_cmd(0xC0, waiting_);
    case 9: return short_cmd(0xB0, (uint8_t)ef_size_);
    case 10: return short_cmd(0xF2, 0x16);
    case 11: {
      std::vector<uint8_t> c = {0xA0, 0x88, 0x00, 0x00, 0x10};
      c.insert(c.end(), rand_.begin(), rand_.end());
      return c;
    }
    default: return short_cmd(0xC0, waiting_);
  }
}

// Judges the answer to the command of step_, keeps what later steps need, and only then moves on.
// After a failure step_ stays at the failed command, and further calls return nullopt.
std::optional<std::vector<uint8_t>> BootScript::next(std::span<const uint8_t> answer) {
  if (finished() || failed()) return std::nullopt;
  if (answer.size() < 2) {
    error_ = "answer without a status word";
    return std::nullopt;
  }
  uint8_t sw1 = answer[answer.size() - 2], sw2 = answer[answer.size() - 1];
  std::span<const uint8_t> data = answer.first(answer.size() - 2);
  // The SELECT commands and RUN GSM ALGORITHM must announce a response with 9F xx; every other
  // step must end in 90 00.
  bool expects_9f = step_ == 0 || step_ == 2 || step_ == 5 || step_ == 7 || step_ == 11;
  if (expects_9f ? sw1 != 0x9F : !(sw1 == 0x90 && sw2 == 0x00)) {
    error_ = describe_command(command(step_)) + " failed: " + to_hex(answer.last(2), true) + " (" +
             sw_meaning(sw1, sw2) + ")";
    return std::nullopt;
  }
  // The next step's GET RESPONSE asks for exactly this many bytes.
  if (expects_9f) waiting_ = sw2;
  switch (step_) {
    case 3:
    case 8:
      if (data.size() < 4) {
        error_ = "file description too short";
        return std::nullopt;
      }
      // The third and fourth bytes of the description hold the file size, high byte first: 00 0A
      // gives 10, which the READ BINARY that follows uses as its length.
      ef_size_ = (uint16_t)(data[2] << 8 | data[3]);
      break;
    case 4: iccid = swapped_bcd_digits(data); break;
    case 9: imsi = imsi_from_ef(data); break;
    case 12:
      // The first 4 bytes are SRES and the next 8 Kc. A shorter answer leaves both unchanged, and
      // the script still finishes.
      if (data.size() >= 12) {
        sres.assign(data.begin(), data.begin() + 4);
        kc.assign(data.begin() + 4, data.begin() + 12);
      }
      break;
    default: break;
  }
  step_++;
  if (finished()) return std::nullopt;
  return command(step_);
}

}  // namespace vt
