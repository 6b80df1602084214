// The move to a new local port after 300 s without a keep-alive answer.
// The binary runs on a clock ten times faster (a time-warping preload),
// so each test waits about 30 s instead of 300 s.  That preload cannot
// speed up an emulated ARM guest: there these tests are skipped.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sys_fixture.h"

using namespace sys;

namespace {

constexpr double kSpeed = 10.0;

class PortChangeTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (target().emulated()) GTEST_SKIP() << "the clock of an emulated guest cannot be sped up";
    const char *lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (access(lib, R_OK) != 0) GTEST_SKIP() << "faketime is not installed";
    // The preload itself rather than its wrapper program, so that the pid
    // watched is the service's.
    extra_env["LD_PRELOAD"] = lib;
    extra_env["FAKETIME"] = "+0 x10";
    speed = kSpeed;
  }
  // Real milliseconds for a span of the binary's clock.
  static int real(double binary_ms) { return (int)(binary_ms / kSpeed); }
};

TEST_F(PortChangeTest, UnansweredLineMovesAnsweredLineStays) {
  lines = 2;
  launch();
  int64_t start = now_ms();
  size_t moved = std::string::npos;
  // Answer every keep-alive of line 1 (about every 3 s here); line 2 gets
  // no answers and must move to 50012 after 300 s of its clock.
  while (now_ms() - start < real(300000) + 15000) {
    auto d = wait_dgram([](const Datagram &g) { return g.from_port == 50001 || g.from_port == 50012; }, 500);
    if (d && d->from_port == 50001 && get_le16(d->bytes, 8) == T_KEEPALIVE)
      to_line(1, server_datagram(T_KEEPALIVE, 101, 101));
    if (d && d->from_port == 50012) {
      EXPECT_EQ(d->bytes, expected(2, T_KEEPALIVE)) << "first datagram from the new port";
      moved = svc.err().find(": cli102 change local port:50012\n");
      break;
    }
  }
  ASSERT_NE(moved, std::string::npos) << "line 2 did not move to 50012";
  double after = (now_ms() - start) / 1000.0;
  EXPECT_GE(after, real(300000) / 1000.0 - 3) << "moved too early";
  EXPECT_EQ(svc.err().find("cli101 change local port"), std::string::npos) << "the answered line moved";
  // The old port is closed; the new one is the channel's socket.
  drain(20);
  to_line(2, server_datagram(T_MSRB), 50002);
  expect_no_tel(2, 300, "MSRB\n");
  to_line(2, server_datagram(T_MHRB), 50012);
  EXPECT_TRUE(wait_tel(2, "MHRB\n", 1000));
}

TEST_F(PortChangeTest, PortInUseEndsTheProcessWithStatus1) {
  // A socket of another program holds the next port (no address reuse).
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(blocker, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(50011);
  ASSERT_EQ(bind(blocker, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  launch();
  expect_exit = true;
  int status = svc.wait_exit(real(300000) + 15000);
  close(blocker);
  EXPECT_EQ(status, 1) << "exit status at a failed port change";
  EXPECT_NE(svc.err().find("listen sock failed!: "), std::string::npos) << svc.err();
}

TEST_F(PortChangeTest, UnresolvedNameIsResolvedAgainAtPortChange) {
  ASSERT_TRUE(write_text_file("/tmp/hosts.pc", "127.0.0.1 localhost\n"));
  ASSERT_TRUE(bind_file("/tmp/hosts.pc", "/etc/hosts"));
  prepare_settings();
  settings["VOK_SVR"] = "simsrv:56011";
  launch(false);
  ASSERT_NE(wait_log("dns name error:", 5000), std::string::npos) << svc.err();
  EXPECT_FALSE(server.recv(200));
  // The name appears (same file, rewritten in place).
  ASSERT_TRUE(write_text_file("/tmp/hosts.pc", "127.0.0.1 simsrv\n"));
  auto first = server.recv(real(300000) + 15000);
  ASSERT_TRUE(first) << "nothing reached the server after the port change";
  EXPECT_EQ(first->from_port, 50011);
  EXPECT_TRUE(first->bytes == expected(1, T_LOGIN) || first->bytes == expected(1, T_KEEPALIVE))
      << describe(first->bytes);
  unbind("/etc/hosts");
}

}  // namespace

namespace {

// "REGSTART" arms the second monitor request for 480 s: with the status
// still not "LOGIN" and no check in between (a monitor period longer than
// that), "MHRB" follows; "MLOGIN" stops it, and "MLOGOUT" sets it back to
// 1200 s.
TEST_F(PortChangeTest, RegistrationStartLeadsToHardRebootAfter480s) {
  lines = 3;
  args = {"-t", "2000"};
  launch();
  for (int l = 1; l <= 3; l++) cfg.set("LINE" + std::to_string(l) + "_GSM_STATUS", "SEARCHING");
  int64_t t0 = now_ms();
  ASSERT_TRUE(tel_send(1, "REGSTART\n"));
  ASSERT_TRUE(tel_send(2, "REGSTART\n"));
  ASSERT_TRUE(tel_send(2, "MLOGIN\n"));
  ASSERT_TRUE(tel_send(3, "REGSTART\n"));
  ASSERT_TRUE(tel_send(3, "MLOGOUT\n"));
  auto hrb = wait_tel(1, "MHRB\n", real(480000) + 15000);
  ASSERT_TRUE(hrb) << "no MHRB after REGSTART";
  double after = (now_ms() - t0) / 1000.0;
  EXPECT_GE(after, real(480000) / 1000.0 - 3);
  expect_no_tel(1, 0, "MSRB\n");
  expect_no_tel(2, 2000, "MHRB\n");
  expect_no_tel(3, 0, "MHRB\n");
}

}  // namespace
