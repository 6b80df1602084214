// pcsc-lite's pcscd with the virtual-reader driver (Debian package
// vsmartcard-vpcd) inside the test's private namespaces, and the project's
// own card program (vok-card-sim) in its readers.  The reader
// configuration, /run/pcscd and everything the daemon writes are the
// test's own: a tmpfs covers /run of the test's mount namespace, the
// configuration lies in the private /tmp.  Shared by the system tests and
// the benchmark of the server.
#ifndef VOK_TESTS_SYSTEM_SYS_PCSC_H
#define VOK_TESTS_SYSTEM_SYS_PCSC_H

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/system/sys_peers.h"
#include "tests/system/sys_proc.h"
#include "tests/system/sys_wire.h"

// The build passes both; a file compiled outside it gets the safe answers.
#ifndef VOK_TOOLS_DIR
#define VOK_TOOLS_DIR ""
#endif
#ifndef VOK_SIM_SERVER_PCSC
#define VOK_SIM_SERVER_PCSC 0
#endif

namespace sys {

class PcscRig {
 public:
  // The names pcscd gives the two readers of one vpcd entry, and the TCP
  // ports their cards connect to.
  static constexpr const char *kReader0 = "Virtual PCD 00 00";
  static constexpr const char *kReader1 = "Virtual PCD 00 01";
  static constexpr int kPort0 = 35963;

  // What of pcscd and the driver is not installed, or "" when both are.
  static std::string missing();

  explicit PcscRig(std::string tools_dir) : tools_(std::move(tools_dir)) {}
  ~PcscRig() { stop(); }

  // Starts pcscd on a configuration of its own and waits until it is
  // ready.  Call from a process inside the test's namespaces (enter_sandbox).
  bool start(std::string *why);
  // Ends pcscd (its process group), keeps the cards running.
  void stop_daemon();
  // Ends the cards and pcscd.
  void stop();

  // Starts a card for reader `slot` (0 or 1) with these extra arguments and
  // waits until pcscd has seen it in the reader (with --removed: until it
  // runs); its control socket is card_control(slot).
  Process *card(int slot, const std::vector<std::string> &args, std::string *why);
  static std::string card_control(int slot) {
    return "/tmp/pcsc/card" + std::to_string(slot) + ".ctl";
  }
  Process &daemon() { return pcscd_; }

  // The environment the programs run with.
  static std::map<std::string, std::string> env();

 private:
  std::string tools_;
  Process pcscd_;
  std::vector<std::unique_ptr<Process>> cards_;
};

// One gateway line played by the test itself, straight to the SIM server
// at 127.0.0.1:56011: its own UDP port, the datagrams a channel sends, and
// the SIM answers timed from the send to the kernel's receive stamp.
class GatewayLine {
 public:
  GatewayLine(std::string key, int32_t id, uint16_t port, const char *addr = "127.0.0.1");
  bool ok() const { return ok_; }
  // A datagram of `type` (seq: the next sequence number for SIM data, the
  // id for the rest).
  void send(uint16_t type, std::span<const uint8_t> payload = {});
  // Bytes as they are, from the line's socket (a copy, a forged datagram).
  void send_raw(const Bytes &d);
  // The datagram send() would make next for this type and payload, and
  // that sequence number taken.
  Bytes next(uint16_t type, std::span<const uint8_t> payload = {});
  // The gateway's counter: the seq of its next SIM data.
  int32_t seq() const { return seq_; }
  void set_seq(int32_t seq) { seq_ = seq; }
  // A new socket on another port or address, as the gateway's port change
  // or a new address gives it.
  bool move_to(uint16_t port, const char *addr = "127.0.0.1");
  // Sends a SIM request; sent_us() is when.
  void ask(const Bytes &apdu);
  int64_t sent_us() const { return sent_us_; }
  // The next datagram of `type` within timeout_ms (others are kept for
  // later waits).
  std::optional<Datagram> wait(uint16_t type, int timeout_ms);
  // One whole exchange: the answer's payload and its time in microseconds.
  std::optional<std::pair<Bytes, int64_t>> exchange(const Bytes &apdu, int timeout_ms = 3000);

 private:
  std::string key_;
  int32_t id_;
  int32_t seq_ = 0;
  bool ok_ = false;
  std::unique_ptr<UdpPeer> sock_ = std::make_unique<UdpPeer>();
  int64_t sent_us_ = 0;
  std::vector<Datagram> kept_;
};

}  // namespace sys

#endif
