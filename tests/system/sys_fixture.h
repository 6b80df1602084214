// Fixture of the system tests: one run of the service binary with its
// peers (SIM server, telephony processes, configuration server or
// environment, module ptys) inside the test process's private namespaces.
#ifndef VOK_TESTS_SYSTEM_SYS_FIXTURE_H
#define VOK_TESTS_SYSTEM_SYS_FIXTURE_H

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/system/sys_peers.h"
#include "tests/system/sys_proc.h"
#include "tests/system/sys_wire.h"

namespace sys {

using DgramPred = std::function<bool(const Datagram &)>;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // ---- what to run (change before launch) -----------------------------
  std::string key = "Kz9-unit-secret";
  int lines = 1;             // number of telephony peers / ptys to provide
  int gateway = 1;           // VOK_ID
  bool serial = false;       // RMSIM other than 2, ptys at /dev/ttyS5...
  std::set<int> no_pty;      // serial lines left without a port
  bool use_cfg_server = true;  // false: settings as environment variables
  std::map<std::string, std::string> settings;  // filled from the above by launch unless set
  std::vector<std::string> args;
  std::map<std::string, std::string> extra_env;
  std::vector<std::string> prefix;  // wrapper before the emulator
  bool expect_exit = false;  // the test ends the binary itself
  uint16_t server_port = 56011;
  double speed = 1.0;        // clock speed-up of the binary (through prefix)
  int stderr_fd = -1;        // the binary's standard error instead of the collected pipe
  // Runs the binary on a clock `factor` times faster (faketime's preload
  // itself rather than its wrapper program, so that the pid watched is the
  // service's).  Skips the test where that cannot be done: an emulated
  // guest's clock cannot be sped up, and faketime may be missing.  Call
  // from SetUp(), before launch.  Without all_waits the loop's
  // epoll_pwait2 waits stay unwarped (a timer then fires at the next
  // unrelated wake-up); with it the loop is made to use waits that are.
  void run_on_faster_clock(double factor, bool all_waits = false);

  // ---- peers and the binary -------------------------------------------
  UdpPeer server;
  CfgServer cfg;
  std::vector<std::unique_ptr<TelPeer>> tel;  // tel[line - 1]
  std::vector<std::unique_ptr<Pty>> pty;      // pty[line - 1]
  Process svc;
  std::map<std::string, std::string> env;  // the binary's environment, set by launch

  // Starts the peers and the binary.  With wait_login, checks the start-up
  // datagrams of every line (login and state 30, each with its copy).
  void launch(bool wait_login = true);
  void prepare_settings();  // fills settings from the fields above

  int id(int line) const { return line + 100 * gateway; }
  static uint16_t port_of(int line) { return (uint16_t)(50000 + line); }
  static int ms(double base) { return (int)(base * target().slack()); }

  // The exact datagram line sends (seq field: id for non-SIM types).
  Bytes expected(int line, uint16_t type, std::span<const uint8_t> payload = {});
  Bytes expected_sim(int line, int32_t seq, std::span<const uint8_t> payload);

  // Server datagrams, in arrival order, as seen by the SIM server; those
  // skipped by a predicate stay queued for later waits.
  std::optional<Datagram> wait_dgram(const DgramPred &pred, int timeout_ms);
  // Waits for exactly these bytes from line's port.
  std::optional<Datagram> wait_exact(int line, const Bytes &b, int timeout_ms);
  // Asserts that nothing matching arrives within ms.
  void expect_no_dgram(int ms, const DgramPred &pred, const std::string &what);
  static DgramPred of_type(int line, int type);
  static DgramPred any_from(int line);

  // Sends a server datagram to line's current port (or the given port).
  void to_line(int line, const Bytes &b, uint16_t port = 0);

  // Telephony lines of line, each datagram as text.
  std::optional<Datagram> wait_tel(int line, const std::string &text, int timeout_ms);
  void expect_no_tel(int line, int ms, const std::string &text = "");
  bool tel_send(int line, const std::string &text) { return tel[line - 1]->send(text); }

  // Log helpers.
  size_t wait_log(const std::string &text, int timeout_ms, size_t from = 0) {
    return svc.wait_err(text, timeout_ms, from);
  }

  // Marks everything received so far as seen (for "nothing more" checks).
  void drain(int quiet_ms = 50);

  bool prepared_ = false;
  std::deque<Datagram> pending_;
  std::map<int, std::deque<Datagram>> tel_pending_;
};

// Checks that the two datagrams are a copy pair: identical bytes, the
// second 20 ms (with tolerance) after the first.
// speed > 1 when the binary runs on a sped-up clock.
::testing::AssertionResult is_copy_pair(const Datagram &a, const Datagram &b, double speed = 1.0);

}  // namespace sys

#endif
