// Start-up of the whole binary: settings from the configuration server or
// the environment, the channels it creates, the failures that stop it and
// the form of its log.
#include <string.h>

#include <algorithm>
#include <sstream>

#include "sys_fixture.h"

using namespace sys;

namespace {

// "  f(): file: 12: message", "  SYSERROR: f(): file: 12: text",
// "  FAILED: f(): file: 12".
bool is_log_line(const std::string &l) {
  size_t p = 0;
  if (l.compare(0, 2, "  ") != 0) return false;
  p = 2;
  for (const char *tag : {"SYSERROR: ", "FAILED: ", "CHECKPOINT: "})
    if (l.compare(p, strlen(tag), tag) == 0) {
      p += strlen(tag);
      break;
    }
  size_t fn = p;
  while (p < l.size() && (isalnum((unsigned char)l[p]) || l[p] == '_')) p++;
  if (p == fn || isdigit((unsigned char)l[fn]) || l.compare(p, 4, "(): ") != 0) return false;
  p += 4;
  size_t file = p;
  while (p < l.size() && (isalnum((unsigned char)l[p]) || strchr("_.+-", l[p]))) p++;
  if (p == file || l.compare(p, 2, ": ") != 0) return false;
  p += 2;
  size_t num = p;
  while (p < l.size() && isdigit((unsigned char)l[p])) p++;
  if (p == num) return false;
  return p == l.size() || l.compare(p, 2, ": ") == 0;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) v.push_back(l);
  return v;
}

// The line that carries message, checked to be a well-formed log line
// written from function fn.
::testing::AssertionResult log_line_from(const std::string &log, const std::string &fn,
                                         const std::string &message) {
  for (auto &l : lines_of(log)) {
    if (l.size() < message.size() || l.compare(l.size() - message.size(), message.size(), message) != 0)
      continue;
    if (!is_log_line(l))
      return ::testing::AssertionFailure() << "malformed log line: \"" << l << "\"";
    if (l.rfind("  " + fn + "(): ", 0) != 0)
      return ::testing::AssertionFailure() << "\"" << l << "\" not written by " << fn << "()";
    if (l.find(": " + message) == std::string::npos)
      return ::testing::AssertionFailure() << "\"" << l << "\" does not end in \": " << message << "\"";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no log line \"" << message << "\" in:\n" << log;
}

class StartupTest : public ServiceTest {};

TEST_F(StartupTest, LogsServerIdAndChannelCreationInLogLineFormat) {
  gateway = 3;
  launch();
  ASSERT_NE(wait_log("timeout=", ms(2000)), std::string::npos);
  std::string log = svc.err();
  EXPECT_TRUE(log_line_from(log, "create_channels", "svr=127.0.0.1:56011 id=3"));
  EXPECT_NE(log.find(": Creating cli1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": id=301\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": server ip: 127.0.0.1:56011\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": timeout=10000\n"), std::string::npos) << log;
  // Every line on standard error is a log line: nothing here writes to the
  // standard-error stream directly.
  for (auto &l : lines_of(log)) EXPECT_TRUE(is_log_line(l)) << "\"" << l << "\"";
}

TEST_F(StartupTest, EnvironmentSettingsWhenNoConfigurationServer) {
  use_cfg_server = false;
  gateway = 2;
  launch();  // login of line 1 with id 201, digest over the environment's key
  tel_send(1, "MBUSY\n");
  EXPECT_TRUE(wait_exact(1, expected(1, T_BUSY), ms(2000)));
}

TEST_F(StartupTest, ConfigurationServerWinsOverEnvironment) {
  prepare_settings();
  settings.erase("VOK_KEY");
  extra_env["VOK_KEY"] = key;  // must not be used: the server is reachable
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255);
  EXPECT_TRUE(log_line_from(svc.err(), "main", "create channels failed!"));
  auto asked = cfg.asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "VOK_KEY"), asked.end());
}

TEST_F(StartupTest, SettingsAreReadInOrderFromServer) {
  launch();
  auto asked = cfg.asked();
  std::vector<std::string> want = {"TELPORT", "VOK_SVR", "VOK_ID", "VOK_KEY", "RMSIM"};
  ASSERT_GE(asked.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 5), want);
}

struct MissingCase {
  const char *name;
  const char *setting;
  bool empty;  // present with an empty value instead of missing
  bool via_server;
};

class MissingSettingTest : public ServiceTest,
                           public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingSettingTest, StopsWithStatus255) {
  const MissingCase &c = GetParam();
  use_cfg_server = c.via_server;
  prepare_settings();
  if (c.empty)
    settings[c.setting] = "";
  else
    settings.erase(c.setting);
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255) << svc.err();
  EXPECT_TRUE(log_line_from(svc.err(), "main", "create channels failed!"));
  // Nothing went to the server.
  EXPECT_FALSE(server.recv(50));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingSettingTest,
    ::testing::Values(MissingCase{"NoServerCfg", "VOK_SVR", false, true},
                      MissingCase{"EmptyServerCfg", "VOK_SVR", true, true},
                      MissingCase{"NoKeyCfg", "VOK_KEY", false, true},
                      MissingCase{"EmptyKeyCfg", "VOK_KEY", true, true},
                      MissingCase{"NoServerEnv", "VOK_SVR", false, false},
                      MissingCase{"EmptyKeyEnv", "VOK_KEY", true, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadArgs {
  const char *name;
  std::vector<std::string> args;
  const char *message;
};

class BadCommandLineTest : public ServiceTest, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(BadCommandLineTest, StopsWithStatus255AndMessage) {
  args = GetParam().args;
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255);
  EXPECT_NE(svc.err().find(GetParam().message), std::string::npos) << svc.err();
  EXPECT_NE(svc.err().find(": exiting ...\n"), std::string::npos) << svc.err();
  EXPECT_FALSE(server.recv(50)) << "a channel was created";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLineTest,
    ::testing::Values(
        BadArgs{"LongWithoutValue", {"--timeout"}, "option \"--timeout\" require an argument\n"},
        BadArgs{"LongBeforeOption", {"--timeout", "-x"}, "option \"--timeout\" require an argument\n"},
        BadArgs{"ShortWithoutValue", {"-t"}, "option \"-t\" require an argument\n"},
        BadArgs{"ShortWithLetters", {"-tx", "5"}, "option \"-t\" require an argument\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StartupTest, UnknownOptionIsNotAnError) {
  args = {"--time=30"};
  launch();
  EXPECT_NE(wait_log(": timeout=10000\n", ms(2000)), std::string::npos) << svc.err();
}

TEST_F(StartupTest, KeyOfMoreThan44CharactersIsRefused) {
  key = std::string(45, 'q') + "-long";  // 50 characters
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255);
  std::string log = svc.err();
  // A clear reason about the key (its length) without the key itself;
  // the fixture checks that the key shows nowhere.
  bool said = false;
  for (auto &l : lines_of(log))
    if (l.find("VOK_KEY") != std::string::npos || l.find("key") != std::string::npos) said = true;
  EXPECT_TRUE(said) << "no line names the key as the reason:\n" << log;
  EXPECT_FALSE(server.recv(50)) << "something was sent with an over-long key";
}

TEST_F(StartupTest, KeyOfExactly44CharactersWorks) {
  key = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";
  ASSERT_EQ(key.size(), 44u);
  launch();  // login and state report carry digests over the whole key
}

TEST_F(StartupTest, FourLineModeChannelsWithoutTelport) {
  lines = 4;
  gateway = 7;
  prepare_settings();
  settings.erase("TELPORT");
  launch();  // logins from 50001..50004 with ids 701..704
  std::string log = svc.err();
  for (int l = 1; l <= 4; l++)
    EXPECT_NE(wait_log(": Creating cli" + std::to_string(l) + "\n", ms(2000)), std::string::npos);
  EXPECT_EQ(log.find("Creating cli5"), std::string::npos);
}

TEST_F(StartupTest, MissingGatewayIdGivesLineAsId) {
  lines = 3;
  gateway = 0;
  prepare_settings();
  settings.erase("VOK_ID");
  launch();  // line 3 logs in with id 3
}

TEST_F(StartupTest, NumbersReadWithPrefixBase) {
  lines = 2;
  gateway = 0x11;  // 17
  prepare_settings();
  settings["TELPORT"] = "0x2";
  settings["VOK_ID"] = "021";  // octal 17
  launch();  // ids 1701 and 1702
}

TEST_F(StartupTest, TelportZeroRunsWithoutChannels) {
  prepare_settings();
  settings["TELPORT"] = "0";
  launch(false);
  EXPECT_FALSE(server.recv(ms(500))) << "a channel was created";
  EXPECT_TRUE(svc.running());
}

TEST_F(StartupTest, ServerPortWithHexPrefixAndDefault) {
  server_port = 10000;
  prepare_settings();
  settings["VOK_SVR"] = "127.0.0.1:0x2710";
  launch();
}

TEST_F(StartupTest, ServerWithoutPortUsesDefaultPort) {
  prepare_settings();
  settings["VOK_SVR"] = "127.0.0.1";
  launch();
}

TEST_F(StartupTest, ServerNameFromHostsFile) {
  ASSERT_TRUE(write_text_file("/tmp/hosts.test", "127.0.0.9 other\n127.0.0.1 simsrv\n"));
  ASSERT_TRUE(bind_file("/tmp/hosts.test", "/etc/hosts"));
  prepare_settings();
  settings["VOK_SVR"] = "simsrv:56011";
  launch();
  EXPECT_NE(wait_log(": server ip: 127.0.0.1:56011\n", ms(2000)), std::string::npos);
  unbind("/etc/hosts");
}

TEST_F(StartupTest, UnresolvedServerKeepsChannelUp) {
  ASSERT_TRUE(write_text_file("/tmp/hosts.test", "127.0.0.1 localhost\n"));
  ASSERT_TRUE(bind_file("/tmp/hosts.test", "/etc/hosts"));
  prepare_settings();
  settings["VOK_SVR"] = "no-such-sim-server.invalid";
  launch(false);
  EXPECT_NE(wait_log("dns name error:", ms(10000)), std::string::npos) << svc.err();
  EXPECT_FALSE(server.recv(ms(300))) << "sent without a server address";
  // The channel lives on: its telephony link works.
  EXPECT_TRUE(wait_tel(1, "MSTATE\n", ms(3000)));
  unbind("/etc/hosts");
}

}  // namespace
