// Start-up of the channels from the settings (given as environment
// variables: no configuration server listens in the private /tmp).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/channels.h"
#include "app/cli.h"
#include "tests/unit/cli_test_support.h"
#include "tests/unit/ns_main.h"
#include "tests/unit/test_ns.h"

using namespace clitest;

namespace {

// Clears all five names before setting any, so a value from an earlier case or from the calling
// environment cannot leak into this one. A null value leaves its name unset, which differs from an
// empty string: the "not set" row of the TELPORT table depends on that.
void settings(const std::map<std::string, const char *> &values) {
  for (const char *name : {"TELPORT", "VOK_SVR", "VOK_ID", "VOK_KEY", "RMSIM"}) unsetenv(name);
  for (auto &[name, value] : values)
    if (value) setenv(name.c_str(), value, 1);
}

// Covers both ways a required setting can be lacking, absent and empty, for the key and for the
// server. Each must fail before the first channel is announced in the log.
TEST(Channels, MissingOrEmptyServerOrKeyFails) {
  FakeServer server;
  std::string svr = server.text();
  const std::map<std::string, const char *> cases[] = {
      {{"VOK_KEY", "secret"}},
      {{"VOK_SVR", svr.c_str()}},
      {{"VOK_SVR", svr.c_str()}, {"VOK_KEY", ""}},
      {{"VOK_SVR", ""}, {"VOK_KEY", "secret"}},
  };
  for (auto &c : cases) {
    settings(c);
    StderrCapture err;
    EXPECT_EQ(create_channels(), -1);
    EXPECT_EQ(err.take().find("Creating cli"), std::string::npos);
  }
  // The loop has to run before the server is examined, or a datagram still waiting to be sent
  // would go unnoticed. One check after the loop covers all four cases.
  pump_for(40);
  EXPECT_TRUE(server.take().empty());
}

TEST(Channels, KeyTooLongForTheDigestIsRefusedWithoutShowingIt) {
  FakeServer server;
  // One character past the limit of 44.
  std::string key(45, 'K');
  // Six characters replace six, so the length stays 45. The marker is there to be searched for in
  // the log: a plain "K" would also match the setting's own name, VOK_KEY.
  key.replace(10, 6, "Sec4et");
  settings({{"VOK_SVR", server.text().c_str()}, {"VOK_KEY", key.c_str()}, {"TELPORT", "1"}});
  StderrCapture err;
  EXPECT_EQ(create_channels(), -1);
  std::string log = err.take();
  EXPECT_NE(log.find("VOK_KEY is longer than 44 characters"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sec4et"), std::string::npos);
  EXPECT_EQ(log.find("Creating cli"), std::string::npos);
  pump_for(40);
  EXPECT_TRUE(server.take().empty());
}

TEST(Channels, LinesIdsAndModeFromTheSettings) {
  FakeServer server;
  FakeTelephony t1(1), t2(2);
  std::string key(44, 'k');  // the longest key that fits
  settings({{"VOK_SVR", server.text().c_str()},
            {"VOK_KEY", key.c_str()},
            {"TELPORT", "0x2"},
            {"VOK_ID", "7"},
            {"RMSIM", "2"}});
  StderrCapture err;
  ASSERT_EQ(create_channels(), 0);
  std::string log = err.take();
  EXPECT_NE(log.find(": svr=" + server.text() + " id=7\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(log.find("open /dev/ttyS"), std::string::npos);  // line mode: no port
  EXPECT_NE(log.find("Creating cli2\n"), std::string::npos);
  EXPECT_EQ(log.find("Creating cli3"), std::string::npos);
  // A set, so a login that arrives more than once counts once and the wait below ends only when
  // two different pairs have come.
  std::set<std::pair<int, int>> logins;  // (id, source port)
  ASSERT_TRUE(pump_until([&] {
    for (auto &[d, from] : server.take_with_ports())
      if (d[8] == MSG_LOGIN) logins.insert({(int)get_le32(d.data() + 4), from});
    return logins.size() >= 2;
  }, 3000));
  // Compares the whole set, since the wait accepts two or more entries: a third login or a wrong
  // id or port fails here.
  EXPECT_EQ(logins, (std::set<std::pair<int, int>>{{701, 50001}, {702, 50002}}));
}

TEST(Channels, DefaultsFourLinesSerialModeAndIdZero) {
  FakeServer server;
  settings({{"VOK_SVR", server.text().c_str()}, {"VOK_KEY", "k"}, {"RMSIM", "x"}});
  StderrCapture err;
  ASSERT_EQ(create_channels(), 0);
  std::string log = err.take();
  // No serial ports here: each line falls back to line mode.
  for (int port : {5, 6, 7, 8})
    EXPECT_NE(log.find("open /dev/ttyS" + std::to_string(port) + "\n"), std::string::npos) << port;
  // The "x" is a literal letter in the searched text, not a port number; one such message is due
  // for each of the four lines.
  EXPECT_EQ(count_of(log, "open /dev/ttySx: "), 4);
  EXPECT_NE(log.find(": svr=" + server.text() + " id=0\n"), std::string::npos);
  std::set<int> ids;
  ASSERT_TRUE(pump_until([&] {
    for (auto &d : server.take())
      if (d[8] == MSG_LOGIN) ids.insert((int)get_le32(d.data() + 4));
    return ids.size() >= 4;
  }, 3000));
  // With id 0 only the line number remains, so the logins are 1 to 4 where id 7 would give 701 to
  // 704.
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4}));
}

// The mode is read as the target's 32-bit long: a number out of its range
// saturates and never wraps round to 2 on a wider host.
TEST(Channels, OnlyTheNumberTwoSelectsLineMode) {
  FakeServer server;
  // The large numbers are 2^32 + 2, -2^32 + 2 and 2^64 + 2, which would all become 2 if cut to 32
  // bits. Reading is decimal and stops at the first non-digit: "2x" gives 2, while "0x2" gives 0.
  const struct {
    const char *rmsim;
    bool line_mode;
  } cases[] = {
      {"2", true},           {" 2", true},          {"2x", true},
      {"4294967298", false}, {"-4294967294", false}, {"18446744073709551618", false},
      {"0x2", false},        {"02", true},
  };
  for (auto &c : cases) {
    settings({{"VOK_SVR", server.text().c_str()}, {"VOK_KEY", "k"}, {"TELPORT", "1"},
              {"RMSIM", c.rmsim}});
    StderrCapture err;
    ASSERT_EQ(create_channels(), 0) << c.rmsim;
    std::string log = err.take();
    // Checks both directions at once: the port's open message must be missing in line mode and
    // present otherwise. With TELPORT at 1, ttyS5 is the only port to look for.
    EXPECT_EQ(log.find("open /dev/ttyS5\n") == std::string::npos, c.line_mode)
        << "RMSIM=" << c.rmsim << "\n" << log;
  }
}

struct LinesCase {
  const char *telport;  // null: not set
  int lines;            // -1: refused
  // The log text between ": " and the newline; read only for refused rows.
  const char *reason;
};

TEST(Channels, LineCountMustBeANumberFrom1To256) {
  // The prefix picks the base, so "0x100" and "0400" are both 256. Blanks around the number and a
  // plus sign are accepted. The last row does not fit in 64 bits, yet its message must show the
  // digits as written.
  const LinesCase cases[] = {
      {nullptr, 4, ""},
      {"1", 1, ""},
      {"256", 256, ""},
      {"0x100", 256, ""},
      {"0400", 256, ""},
      {" 7\n", 7, ""},
      {"+3", 3, ""},
      {"", -1, "TELPORT is empty, refused"},
      {"  ", -1, "TELPORT is empty, refused"},
      {"zz", -1, "TELPORT is not a number, refused"},
      {"4x", -1, "TELPORT is not a number, refused"},
      {"4 4", -1, "TELPORT is not a number, refused"},
      {"0x", -1, "TELPORT is not a number, refused"},
      {"+-4", -1, "TELPORT is not a number, refused"},
      {"- 4", -1, "TELPORT is not a number, refused"},
      {"0", -1, "TELPORT 0 lies outside 1 to 256, refused"},
      {"257", -1, "TELPORT 257 lies outside 1 to 256, refused"},
      {"-1", -1, "TELPORT -1 lies outside 1 to 256, refused"},
      {"99999999999999999999", -1, "TELPORT 99999999999999999999 lies outside 1 to 256, refused"},
  };
  for (auto &c : cases) {
    settings({{"VOK_SVR", "127.0.0.1"}, {"VOK_KEY", "k"}, {"TELPORT", c.telport}});
    StderrCapture err;
    struct vok_settings s;
    // Calls the reader alone, so the 256-line rows start no channels.
    int r = read_settings(&s);
    std::string log = err.take();
    const char *shown = c.telport ? c.telport : "(not set)";
    if (c.lines < 0) {
      EXPECT_EQ(r, -1) << shown;
      EXPECT_NE(log.find(std::string(": ") + c.reason + "\n"), std::string::npos) << shown << "\n" << log;
      EXPECT_EQ(count_of(log, "\n"), 1) << "one line\n" << log;
    } else {
      EXPECT_EQ(r, 0) << shown << "\n" << log;
      EXPECT_EQ(s.lines, c.lines) << shown;
      EXPECT_EQ(log, "") << shown;
    }
    // Runs after refusals too, so read_settings must leave the structure fit to be freed even when
    // it returns -1; it is not initialised here.
    settings_free(&s);
  }
}

// "VOK_SVR" is split once, here: a host and a port of decimal digits from
// 1 to 65535 (the default without a colon).  Anything that would be read
// as some other server than the text says refuses the start with a line
// that names the setting: a port by prefix base or with blanks, an empty
// host, a short numeric address, the broadcast and unspecified addresses.
TEST(Channels, ServerIsAHostAndADecimalPort) {
  const struct {
    const char *server;
    const char *host;
    int port;            // -1: refused
    const char *reason;  // of a refusal, after "VOK_SVR "
  } cases[] = {
      {"sim.example", "sim.example", 56011, nullptr},
      {"sim.example:1", "sim.example", 1, nullptr},
      {"sim.example:65535", "sim.example", 65535, nullptr},
      {"10.0.0.1:10000", "10.0.0.1", 10000, nullptr},
      {"10.0.0.1", "10.0.0.1", 56011, nullptr},
      {"10.0.0.1:99999", nullptr, -1, "port \"99999\" is not a number from 1 to 65535"},
      {"10.0.0.1:65536", nullptr, -1, "port \"65536\" is not a number from 1 to 65535"},
      {"10.0.0.1:0", nullptr, -1, "port \"0\" is not a number from 1 to 65535"},
      {"10.0.0.1:", nullptr, -1, "port \"\" is not a number from 1 to 65535"},
      {"10.0.0.1:abc", nullptr, -1, "port \"abc\" is not a number from 1 to 65535"},
      {"10.0.0.1:-1", nullptr, -1, "port \"-1\" is not a number from 1 to 65535"},
      {"10.0.0.1:+80", nullptr, -1, "port \"+80\" is not a number from 1 to 65535"},
      {"10.0.0.1:80x", nullptr, -1, "port \"80x\" is not a number from 1 to 65535"},
      {"10.0.0.1:8 0", nullptr, -1, "port \"8 0\" is not a number from 1 to 65535"},
      {"10.0.0.1:4294967297", nullptr, -1,
       "port \"4294967297\" is not a number from 1 to 65535"},
      {"10.0.0.1:0x50", nullptr, -1, "port \"0x50\" is not a number from 1 to 65535"},
      {"10.0.0.1: 80", nullptr, -1, "port \" 80\" is not a number from 1 to 65535"},
      {"10.0.0.1:80 ", nullptr, -1, "port \"80 \" is not a number from 1 to 65535"},
      {"10.0.0.1:0400", nullptr, -1, "port \"0400\" is not a number from 1 to 65535"},
      {":56011", nullptr, -1, "host \"\" is empty"},
      {"3", nullptr, -1, "host \"3\" is not an address of four dotted parts"},
      {"10.1:56011", nullptr, -1, "host \"10.1\" is not an address of four dotted parts"},
      {"0x7f000001", nullptr, -1, "host \"0x7f000001\" is not an address of four dotted parts"},
      {"255.255.255.255", nullptr, -1, "host \"255.255.255.255\" is not the address of a host"},
      {"0.0.0.0:56011", nullptr, -1, "host \"0.0.0.0\" is not the address of a host"},
  };
  for (auto &c : cases) {
    settings({{"VOK_SVR", c.server}, {"VOK_KEY", "k"}, {"TELPORT", "1"}});
    StderrCapture err;
    struct vok_settings s;
    int r = read_settings(&s);
    std::string log = err.take();
    if (c.port < 0) {
      EXPECT_EQ(r, -1) << c.server;
      std::string want = std::string(": VOK_SVR ") + c.reason + ", refused\n";
      EXPECT_NE(log.find(want), std::string::npos) << c.server << "\n" << log;
      EXPECT_EQ(count_of(log, "\n"), 1) << log;
    } else {
      EXPECT_EQ(r, 0) << c.server << "\n" << log;
      EXPECT_STREQ(s.server, c.server);
      EXPECT_STREQ(s.host, c.host);
      EXPECT_EQ(s.port, c.port) << c.server;
      EXPECT_EQ(log, "") << c.server;
    }
    settings_free(&s);
  }
}

// The refused text is shown escaped, as the log shows every setting: a
// line feed or an escape in it starts no line of its own.
TEST(Channels, RefusedServerIsShownEscaped) {
  settings({{"VOK_SVR", "sim:8\n  main(): x\x1b[2J"}, {"VOK_KEY", "k"}});
  StderrCapture err;
  struct vok_settings s;
  EXPECT_EQ(read_settings(&s), -1);
  std::string log = err.take();
  EXPECT_EQ(count_of(log, "\n"), 1) << log;
  EXPECT_NE(log.find("VOK_SVR port \"8\\n  main(): x\\x1b[2J\" is not"), std::string::npos)
      << log;
  settings_free(&s);
}

TEST(Channels, DestroyedChannelsLeaveNoSocketFiles) {
  FakeServer server;
  FakeTelephony t1(1), t2(2);
  settings({{"VOK_SVR", server.text().c_str()}, {"VOK_KEY", "k"}, {"TELPORT", "2"}, {"RMSIM", "2"}});
  StderrCapture err;
  ASSERT_EQ(create_channels(), 0);
  struct stat st;
  // Proves that the socket files exist first; otherwise their absence after the destroy would show
  // nothing.
  ASSERT_EQ(stat("/tmp/.vok_cli1", &st), 0);
  ASSERT_EQ(stat("/tmp/.vok_cli2", &st), 0);
  // Another file beside them stays: only what a channel bound goes.
  ASSERT_EQ(close(open("/tmp/.vok_cli99", O_CREAT | O_WRONLY, 0600)), 0);
  // The loop has not been pumped since the channels were created, so whatever they scheduled is
  // still pending at this point. Pumping afterwards shows whether any of it outlives them.
  channels_destroy();
  EXPECT_EQ(cli_channel_count(), 0);
  EXPECT_EQ(stat("/tmp/.vok_cli1", &st), -1);
  EXPECT_EQ(stat("/tmp/.vok_cli2", &st), -1);
  EXPECT_EQ(stat("/tmp/.vok_cli99", &st), 0);
  // Nothing goes out on the way: the start-up datagrams went once each
  // (login and state 30 of both lines), their second copies never.
  pump_for(60);
  auto sent = server.take();
  EXPECT_EQ(sent.size(), 4u);
  // Pairs compared for equality: a std::set of byte vectors makes g++ 12 at
  // -O3 report -Wstringop-overread (a false positive) in its ordering.
  for (size_t i = 0; i < sent.size(); i++)
    for (size_t j = i + 1; j < sent.size(); j++)
      EXPECT_NE(sent[i], sent[j]) << "a second copy went out";
  // channels_destroy must leave this file alone, so the test removes it itself.
  unlink("/tmp/.vok_cli99");
}

}  // namespace

TEST_NS_MAIN(enter_channel_namespaces, "private namespaces")
