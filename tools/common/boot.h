// The SIM reads a GSM module makes at boot, as a script that decides each
// next command from the previous answer:
//   SELECT MF, GET RESPONSE; SELECT EF ICCID, GET RESPONSE, READ BINARY;
//   SELECT DF GSM, GET RESPONSE; SELECT EF IMSI, GET RESPONSE, READ BINARY;
//   STATUS; RUN GSM ALGORITHM with a RAND, GET RESPONSE (SRES and Kc).
#ifndef VOK_TOOLS_BOOT_H
#define VOK_TOOLS_BOOT_H

#include <stdint.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vt {

class BootScript {
 public:
  explicit BootScript(const std::array<uint8_t, 16> &rand);

  // The first command.
  std::vector<uint8_t> first();
  // Takes the answer (data + SW) to the last command; returns the next
  // command, or nullopt when the script is over (finished() or failed()).
  std::optional<std::vector<uint8_t>> next(std::span<const uint8_t> answer);

  bool finished() const { return step_ == kSteps; }
  bool failed() const { return !error_.empty(); }
  const std::string &error() const { return error_; }
  int step() const { return step_; }

  // Results, filled in as the answers arrive.
  std::string iccid;
  std::string imsi;
  std::vector<uint8_t> sres;
  std::vector<uint8_t> kc;

 private:
  static constexpr int kSteps = 13;
  std::vector<uint8_t> command(int step) const;

  std::array<uint8_t, 16> rand_;
  int step_ = 0;
  uint8_t waiting_ = 0;   // bytes announced by 9F xx
  uint16_t ef_size_ = 0;  // size of the EF last described by GET RESPONSE
  std::string error_;
};

}  // namespace vt

#endif
