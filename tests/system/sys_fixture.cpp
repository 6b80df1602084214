#include "tests/system/sys_fixture.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace sys {

// A fatal failure here skips the test body but not TearDown(), which therefore tests svc.pid()
// before it asks about the process.
void ServiceTest::SetUp() {
  ASSERT_FALSE(target().bin.empty()) << "no binary: set VOK_BIN";
  ASSERT_EQ(access(target().bin.c_str(), X_OK), 0) << target().bin << " is not executable";
}

// Call this before launch(): it only leaves entries in extra_env, which are read when the process
// starts.
void ServiceTest::run_on_faster_clock(double factor, bool all_waits) {
  if (target().emulated()) GTEST_SKIP() << "the clock of an emulated guest cannot be sped up";
  const char *lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (access(lib, R_OK) != 0) GTEST_SKIP() << "faketime is not installed";
  // The binary's loop waits with epoll_pwait2 where it can, which the
  // preload does not warp: the shim makes it use the calls that it does.
  extra_env["LD_PRELOAD"] = all_waits ? std::string(VOK_NO_PWAIT2_LIB) + ":" + lib : lib;
  char rate[32];
  // A factor of 10 gives "+0 x10": no offset, ten times the rate.
  snprintf(rate, sizeof rate, "+0 x%g", factor);
  extra_env["FAKETIME"] = rate;
  speed = factor;
}

// A test that wants to alter one setting calls this first and then edits the map; prepared_ keeps
// launch() from filling it again. Later changes to lines, key or server_port no longer reach the
// settings.
void ServiceTest::prepare_settings() {
  settings["TELPORT"] = std::to_string(lines);
  settings["VOK_SVR"] = "127.0.0.1:" + std::to_string(server_port);
  settings["VOK_ID"] = std::to_string(gateway);
  settings["VOK_KEY"] = key;
  settings["RMSIM"] = serial ? "1" : "2";
  prepared_ = true;
}

// A failed assertion returns from launch() only; the caller's body goes on unless it checks for
// the failure.
void ServiceTest::launch(bool wait_login) {
  if (!prepared_) prepare_settings();
  ASSERT_TRUE(server.open("127.0.0.1", server_port)) << "SIM server socket";
  for (int l = 1; l <= lines; l++) {
    tel.push_back(std::make_unique<TelPeer>());
    ASSERT_TRUE(tel.back()->open(l)) << "telephony socket of line " << l;
    if (serial && !no_pty.count(l)) {
      while ((int)pty.size() < l - 1) pty.push_back(std::make_unique<Pty>());
      pty.push_back(std::make_unique<Pty>());
      ASSERT_TRUE(pty.back()->open("/dev/ttyS" + std::to_string(l + 4))) << "pty of line " << l << ": " << pty.back()->error();
    }
  }
  env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp/home"}};
  mkdir("/tmp/home", 0755);
  if (target().emulated()) env["QEMU_LD_PREFIX"] = "/usr/arm-linux-gnueabi";
  // The natively sanitized binary is told to fail loudly, leaks at its
  // clean stop included.
  set_sanitizer_env(&env, target().emulated(), "abort_on_error=0");
  env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1";
  if (use_cfg_server) {
    ASSERT_TRUE(cfg.start()) << "configuration server";
    for (auto &[k, v] : settings) cfg.set(k, v);
  } else {
    for (auto &[k, v] : settings) env[k] = v;
  }
  // Applied last, so that a test's own value replaces a setting or default of the same name.
  for (auto &[k, v] : extra_env) env[k] = v;
  svc.stderr_to(stderr_fd);
  ASSERT_TRUE(svc.start(args, env, prefix));
  if (!wait_login) return;
  // Each wait takes one datagram out, so the second wait for the same bytes can only be met by the
  // copy. Those of other lines that come in between are put aside for their turn.
  for (int l = 1; l <= lines; l++) {
    auto login = wait_exact(l, expected(l, T_LOGIN), ms(5000));
    ASSERT_TRUE(login) << "no login of line " << l << "\n" << svc.err();
    auto st = wait_exact(l, expected(l, T_LOGOUT), ms(1000));
    ASSERT_TRUE(st) << "no state report 30 of line " << l;
    auto login2 = wait_exact(l, expected(l, T_LOGIN), ms(1000));
    ASSERT_TRUE(login2) << "no second login copy of line " << l;
    auto st2 = wait_exact(l, expected(l, T_LOGOUT), ms(1000));
    ASSERT_TRUE(st2) << "no second state copy of line " << l;
    EXPECT_TRUE(is_copy_pair(*login, *login2, speed));
    EXPECT_TRUE(is_copy_pair(*st, *st2, speed));
    EXPECT_TRUE(wait_tel(l, "MSTATE\n", ms(2000))) << "no MSTATE of line " << l;
  }
}

void ServiceTest::TearDown() {
  // Read before stop(), after which a crash and an ordinary stop would look alike.
  bool alive = svc.pid() > 0 && svc.running();
  if (svc.pid() > 0 && !expect_exit) {
    EXPECT_TRUE(alive) << "the service ended by itself, status " << svc.wait_exit(0);
  }
  // The output is read after the stop, so that it includes what the process writes while ending,
  // such as a leak report.
  svc.stop();
  std::string err = svc.err(), out = svc.out();
  for (const char *bad : {"AddressSanitizer", "runtime error:", "LeakSanitizer"})
    EXPECT_EQ(err.find(bad), std::string::npos) << "sanitizer report:\n" << err;
  const std::string reports = sanitizer_reports();
  EXPECT_TRUE(reports.empty()) << "sanitizer report:\n" << reports;
  // A shorter key could turn up in the output by chance.
  if (key.size() >= 4) {
    EXPECT_EQ(err.find(key), std::string::npos) << "the key shows in the log";
    EXPECT_EQ(out.find(key), std::string::npos) << "the key shows on standard output";
    for (auto &t : tel)
      for (auto &d : t->history())
        EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()).find(key), std::string::npos)
            << "the key went to the telephony process";
    for (auto &d : server.history())
      EXPECT_EQ(std::search(d.bytes.begin(), d.bytes.end(), key.begin(), key.end()), d.bytes.end())
          << "the key went to the server in the clear";
  }
  if (HasFailure()) {
    std::string tail = err.size() > 6000 ? err.substr(err.size() - 6000) : err;
    fprintf(stderr, "---- service log (tail) ----\n%s---- end ----\n", tail.c_str());
  }
  cfg.stop();
  tel.clear();
  pty.clear();
}

// The line's id serves as the sequence number too: id 101 gives sequence 101. SIM data carries its
// own, see expected_sim().
Bytes ServiceTest::expected(int line, uint16_t type, std::span<const uint8_t> payload) {
  return channel_datagram(key, id(line), type, id(line), payload);
}

Bytes ServiceTest::expected_sim(int line, int32_t seq, std::span<const uint8_t> payload) {
  return channel_datagram(key, id(line), T_SIMDATA, seq, payload);
}

// The oldest match put aside is returned at once, even if it came long before this call; drain()
// first when only new traffic counts.
std::optional<Datagram> ServiceTest::wait_dgram(const DgramPred &pred, int timeout_ms) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (pred(*it)) {
      Datagram d = *it;
      pending_.erase(it);
      return d;
    }
  }
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    // The deadline is fixed: with 500 ms, a datagram that does not match after 200 ms leaves 300.
    int left = (int)(end - now_ms());
    if (left < 0) return std::nullopt;
    auto d = server.recv(left);
    if (!d) return std::nullopt;
    if (pred(*d)) return d;
    pending_.push_back(*d);
  }
}

std::optional<Datagram> ServiceTest::wait_exact(int line, const Bytes &b, int timeout_ms) {
  uint16_t p = port_of(line);
  return wait_dgram([&](const Datagram &d) { return d.from_port == p && d.bytes == b; },
                    timeout_ms);
}

// Datagrams put aside earlier count as well. The message reads d only on failure, when it holds a
// datagram.
void ServiceTest::expect_no_dgram(int ms_, const DgramPred &pred, const std::string &what) {
  auto d = wait_dgram(pred, ms_);
  EXPECT_FALSE(d) << "unexpected datagram (" << what << "): " << describe(d->bytes) << " from port "
                  << d->from_port << ": " << hex(d->bytes);
}

DgramPred ServiceTest::of_type(int line, int type) {
  uint16_t p = port_of(line);
  return [p, type](const Datagram &d) {
    // The length is tested first, so that a short datagram is no match instead of being read past
    // its end.
    return d.from_port == p && d.bytes.size() >= 32 && get_le32(d.bytes, 0) == kMagic &&
           get_le16(d.bytes, 8) == type;
  };
}

DgramPred ServiceTest::any_from(int line) {
  uint16_t p = port_of(line);
  return [p](const Datagram &d) { return d.from_port == p; };
}

// Port 0 stands for port_of(line); a test names the port when the line has moved, as from 50002 to
// 50012.
void ServiceTest::to_line(int line, const Bytes &b, uint16_t port) {
  ASSERT_TRUE(server.send_to(b, port ? port : port_of(line)));
}

std::optional<Datagram> ServiceTest::wait_tel(int line, const std::string &text, int timeout_ms) {
  auto &pend = tel_pending_[line];
  // The whole datagram must equal text, its line end included.
  auto match = [&](const Datagram &d) {
    return std::string(d.bytes.begin(), d.bytes.end()) == text;
  };
  for (auto it = pend.begin(); it != pend.end(); ++it)
    if (match(*it)) {
      Datagram d = *it;
      pend.erase(it);
      return d;
    }
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int left = (int)(end - now_ms());
    if (left < 0) return std::nullopt;
    auto d = tel[line - 1]->recv(left);
    if (!d) return std::nullopt;
    if (match(*d)) return d;
    pend.push_back(*d);
  }
}

// With an empty text any line is a failure, also one put aside before the call.
void ServiceTest::expect_no_tel(int line, int ms_, const std::string &text) {
  auto &pend = tel_pending_[line];
  int64_t end = now_ms() + ms_;
  auto check = [&](const Datagram &d) {
    std::string s(d.bytes.begin(), d.bytes.end());
    if (text.empty()) {
      ADD_FAILURE() << "unexpected line to telephony " << line << ": \"" << s << "\"";
    } else if (s == text) {
      ADD_FAILURE() << "unexpected line to telephony " << line << ": \"" << s << "\"";
    }
  };
  for (auto &d : pend) check(d);
  for (;;) {
    int left = (int)(end - now_ms());
    if (left < 0) break;
    auto d = tel[line - 1]->recv(left);
    if (!d) break;
    check(*d);
    // Kept, so that a later wait_tel() still finds it.
    pend.push_back(*d);
  }
}

// Returns only after the server socket was quiet for quiet_ms; the lists are emptied too, since
// the waits look there first.
void ServiceTest::drain(int quiet_ms) {
  while (auto d = server.recv(quiet_ms)) {
  }
  pending_.clear();
  for (int l = 1; l <= (int)tel.size(); l++) {
    while (auto d = tel[l - 1]->recv(1)) {
    }
    tel_pending_[l].clear();
  }
}

::testing::AssertionResult is_copy_pair(const Datagram &a, const Datagram &b, double speed) {
  if (a.bytes != b.bytes)
    return ::testing::AssertionFailure() << "copy differs: " << hex(a.bytes) << " vs " << hex(b.bytes);
  // A sped-up clock (a time-warping preload) does not warp every wait
  // alike: there only the bytes are compared.
  if (speed != 1.0) return ::testing::AssertionSuccess();
  double gap = (b.t_us - a.t_us) / 1000.0;
  // Late by up to 25 ms natively: a sanitized binary among a full parallel
  // run is often scheduled that late; a missing or doubled copy timer is
  // still told apart.
  double lo = 18 / speed, hi = 20 / speed + (target().emulated() ? 40 : 25);
  // At speed 1 this accepts 18 to 45 ms natively and 18 to 60 ms emulated.
  if (gap < lo || gap > hi)
    return ::testing::AssertionFailure() << "copy came " << gap << " ms after the first (want 20, "
                                         << lo << ".." << hi << ")";
  return ::testing::AssertionSuccess();
}

}  // namespace sys
