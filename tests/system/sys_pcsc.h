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
#include <string>
#include <vector>

#include "sys_proc.h"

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

}  // namespace sys

#endif
