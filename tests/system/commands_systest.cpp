// Every server command: the log line it gives, the line that goes to the
// telephony process of the right line (and of no other), and its further
// datagrams.
#include <cstring>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

struct CommandCase {
  const char *name;
  uint16_t type;
  Bytes datagram;      // empty: a plain 32-byte header of type
  const char *log;     // expected log message ("" = none checked)
  const char *line;    // line to the telephony process ("" = none)
  bool keepalive;      // followed by a keep-alive and a state report 30
};

Bytes imei_datagram(const char *imei, size_t len, bool trailing_junk) {
  Bytes d = server_datagram(T_SETIMEI, 102, 0);
  memset(&d[12], 0, 20);
  memcpy(&d[12], imei, len);
  if (trailing_junk) d[27] = '9';  // behind the 15 IMEI bytes: never read
  return d;
}

Bytes limit_datagram(int32_t a, int32_t b, size_t cut) {
  Bytes d = server_datagram(T_LIMIT, 102, a);
  put_le32(d, 16, (uint32_t)b);
  d.resize(cut);
  return d;
}

class CommandTest : public ServiceTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, LogLineAndEffects) {
  const CommandCase &c = GetParam();
  lines = 2;
  launch();
  drain();
  size_t mark = svc.err_size();
  Bytes d = c.datagram.empty() ? server_datagram(c.type, 102, 102) : c.datagram;
  to_line(2, d);
  if (*c.line) {
    auto got = wait_tel(2, std::string(c.line) + "\n", ms(1500));
    EXPECT_TRUE(got) << "no line \"" << c.line << "\"";
  }
  if (*c.log) {
    size_t at = wait_log(std::string(": ") + c.log + "\n", ms(1500), mark);
    EXPECT_NE(at, std::string::npos) << "no log \"" << c.log << "\"";
  }
  if (c.keepalive) {
    auto ka = wait_exact(2, expected(2, T_KEEPALIVE), ms(1500));
    ASSERT_TRUE(ka) << "no keep-alive";
    auto st = wait_exact(2, expected(2, T_LOGOUT), ms(1500));
    ASSERT_TRUE(st) << "no state report 30";
    auto ka2 = wait_exact(2, expected(2, T_KEEPALIVE), ms(1000));
    auto st2 = wait_exact(2, expected(2, T_LOGOUT), ms(1000));
    ASSERT_TRUE(ka2 && st2) << "copies missing";
    EXPECT_TRUE(is_copy_pair(*ka, *ka2));
    EXPECT_TRUE(is_copy_pair(*st, *st2));
    EXPECT_TRUE(wait_tel(2, "MSTATE\n", ms(1000)));
    EXPECT_NE(wait_log(": cli102 keepalive\n", ms(500), mark), std::string::npos);
  }
  // Nothing else: no datagram besides the above, no line to line 1, and
  // for a command without a line, no line to line 2 either.
  expect_no_dgram(ms(300), any_from(2), "after the command");
  expect_no_dgram(0, any_from(1), "from the other line");
  expect_no_tel(1, 0);
  if (!*c.line && !c.keepalive) expect_no_tel(2, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandTest,
    ::testing::Values(
        CommandCase{"SimChange", T_SIMCHANGE, {}, "cli 102 sim change", "", true},
        CommandCase{"SimPowerOff", T_SIMPWROFF, {}, "cli 102 SIM power off", "SIMPWROFF", true},
        CommandCase{"ModuleReboot", T_MSRB, {}, "cli 102 module reboot", "MSRB", false},
        CommandCase{"ModuleExpiry", T_EXPIRY, {}, "cli 102 module expiry", "MEXPIRY", false},
        CommandCase{"ImeiReset", T_IMEIRS, {}, "cli 102 IMEI reset ", "MIMEIRS", false},
        CommandCase{"SetImeiFull", T_SETIMEI, imei_datagram("356938035643809", 15, true), "",
                    "MRSIMEI356938035643809", false},
        CommandCase{"SetImeiShort", T_SETIMEI, imei_datagram("35693803", 8, false), "",
                    "MRSIMEI35693803", false},
        CommandCase{"Limits", T_LIMIT, limit_datagram(-1, 3600, 32), "", "MLIMITT-1,3600", false},
        // Bytes beyond the received length read as zero.
        CommandCase{"LimitsCut", T_LIMIT, limit_datagram(7, 99, 16), "", "MLIMITT7,0", false},
        CommandCase{"Limits20Bytes", T_LIMIT, limit_datagram(7, 99, 20), "", "MLIMITT7,99", false},
        CommandCase{"MachineReboot", T_MACHINERB, {}, "cli 102 machine reboot", "MACHINERB", false},
        CommandCase{"ModuleHardReboot", T_MHRB, {}, "cli 102 module reboot", "MHRB", false},
        CommandCase{"NoBind", T_NOBND, {}, "", "MNOBND", false},
        CommandCase{"KeepAliveAnswer", T_KEEPALIVE, {}, "", "", false},
        CommandCase{"Unknown", 77, {}, "", "", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceTest, CommandsReachOnlyTheirOwnLine) {
  lines = 3;
  launch();
  drain();
  to_line(3, server_datagram(T_MSRB, 103, 103));
  to_line(1, server_datagram(T_EXPIRY, 101, 101));
  EXPECT_TRUE(wait_tel(3, "MSRB\n", ms(1000)));
  EXPECT_TRUE(wait_tel(1, "MEXPIRY\n", ms(1000)));
  expect_no_tel(2, ms(300));
  expect_no_tel(1, 0, "MSRB\n");
  expect_no_tel(3, 0, "MEXPIRY\n");
  EXPECT_NE(wait_log(": cli 103 module reboot\n", ms(2000)), std::string::npos);
  EXPECT_NE(wait_log(": cli 101 module expiry\n", ms(2000)), std::string::npos);
}

TEST_F(ServiceTest, NetworkCheckEchoGoesOnceToTheServer) {
  lines = 2;
  launch();
  drain();
  Bytes in = server_datagram(T_NETCHECK, 7, 8);
  to_line(2, in);
  Bytes want(in.begin() + 8, in.end());
  want.resize(32, 0);
  auto echo = wait_exact(2, want, ms(1000));
  ASSERT_TRUE(echo);
  expect_no_dgram(ms(200), any_from(2), "echo copy or answer");
  expect_no_dgram(0, any_from(1), "the other line");
}

}  // namespace
