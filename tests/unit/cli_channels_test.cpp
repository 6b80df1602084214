// Start-up of the channels from the settings (given as environment
// variables: no configuration server listens in the private /tmp).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/channels.h"
#include "app/proto.h"
#include "cli_test_support.h"
#include "ns_main.h"
#include "test_ns.h"

using namespace clitest;

namespace {

void settings(const std::map<std::string, const char *> &values) {
  for (const char *name : {"TELPORT", "VOK_SVR", "VOK_ID", "VOK_KEY", "RMSIM"}) unsetenv(name);
  for (auto &[name, value] : values)
    if (value) setenv(name.c_str(), value, 1);
}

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
  pump_for(40);
  EXPECT_TRUE(server.take().empty());
}

TEST(Channels, KeyTooLongForTheDigestIsRefusedWithoutShowingIt) {
  FakeServer server;
  std::string key(45, 'K');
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
  std::set<std::pair<int, int>> logins;  // (id, source port)
  ASSERT_TRUE(pump_until([&] {
    for (auto &[d, from] : server.take_with_ports())
      if (d[8] == MSG_LOGIN) logins.insert({(int)get_le32(d.data() + 4), from});
    return logins.size() >= 2;
  }, 3000));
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
  EXPECT_EQ(count_of(log, "open /dev/ttySx: "), 4);
  EXPECT_NE(log.find(": svr=" + server.text() + " id=0\n"), std::string::npos);
  std::set<int> ids;
  ASSERT_TRUE(pump_until([&] {
    for (auto &d : server.take())
      if (d[8] == MSG_LOGIN) ids.insert((int)get_le32(d.data() + 4));
    return ids.size() >= 4;
  }, 3000));
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4}));
}

// The mode is read as the target's 32-bit long: a number out of its range
// saturates and never wraps round to 2 on a wider host.
TEST(Channels, OnlyTheNumberTwoSelectsLineMode) {
  FakeServer server;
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
    EXPECT_EQ(log.find("open /dev/ttyS5\n") == std::string::npos, c.line_mode)
        << "RMSIM=" << c.rmsim << "\n" << log;
  }
}

TEST(Channels, EmptyLineCountGivesNoChannels) {
  FakeServer server;
  settings({{"VOK_SVR", server.text().c_str()}, {"VOK_KEY", "k"}, {"TELPORT", ""}});
  StderrCapture err;
  EXPECT_EQ(create_channels(), 0);
  EXPECT_EQ(err.take().find("Creating cli"), std::string::npos);
}

}  // namespace

TEST_NS_MAIN(enter_channel_namespaces, "private namespaces")
