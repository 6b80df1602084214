// Start-up of the whole binary: settings from the configuration server or
// the environment, the channels it creates, the failures that stop it and
// the form of its log.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

// "  f(): file: 12: message", "  SYSERROR: f(): file: 12: text",
// "  FAILED: f(): file: 12".
bool is_log_line(const std::string &l) {
  // One cursor, p, walks the line from left to right and each part must start where the one before
  // ended. p never passes l.size(), which matters because compare() throws for a position beyond
  // the end. An empty or one-character line fails the first test.
  size_t p = 0;
  if (l.compare(0, 2, "  ") != 0) return false;
  p = 2;
  // The tag is optional and at most one is taken. Without one, p stays at 2 and the function name
  // is read from there. An unknown tag such as "NOTE: " fails later, since "NOTE" is not followed
  // by "(): ".
  for (const char *tag : {"SYSERROR: ", "FAILED: ", "CHECKPOINT: "})
    if (l.compare(p, strlen(tag), tag) == 0) {
      p += strlen(tag);
      break;
    }
  size_t fn = p;
  while (p < l.size() && (isalnum((unsigned char)l[p]) || l[p] == '_')) p++;
  // The name must be non-empty, must not begin with a digit and must be followed at once by "():
  // ". So "  2f(): a.c: 3" is refused.
  if (p == fn || isdigit((unsigned char)l[fn]) || l.compare(p, 4, "(): ") != 0) return false;
  p += 4;
  size_t file = p;
  while (p < l.size() && (isalnum((unsigned char)l[p]) || strchr("_.+-", l[p]))) p++;
  if (p == file || l.compare(p, 2, ": ") != 0) return false;
  p += 2;
  size_t num = p;
  while (p < l.size() && isdigit((unsigned char)l[p])) p++;
  if (p == num) return false;
  // The number either ends the line, as in the FAILED form, or is followed by ": " and a message.
  // Something like "12 text" or "12:text" is malformed.
  return p == l.size() || l.compare(p, 2, ": ") == 0;
}

// The newlines are dropped. Text that ends in a newline gives no extra empty entry, and a last
// line without one is still returned. A blank line in the middle stays as an empty string, which
// is_log_line() refuses.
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
  // The first line that ends with message decides the result, and later ones are not looked at.
  // The checks run from form to function name to start of the message, so the failure text names
  // the first thing that is wrong.
  for (auto &l : lines_of(log)) {
    if (l.size() < message.size() || l.compare(l.size() - message.size(), message.size(), message) != 0)
      continue;
    if (!is_log_line(l))
      return ::testing::AssertionFailure() << "malformed log line: \"" << l << "\"";
    if (l.rfind("  " + fn + "(): ", 0) != 0)
      return ::testing::AssertionFailure() << "\"" << l << "\" not written by " << fn << "()";
    // Ending with message is not enough: a search for "is empty, refused" would also meet the end
    // of "TELPORT is empty, refused". Asking for ": " in front makes message the whole text after
    // the file and number.
    if (l.find(": " + message) == std::string::npos)
      return ::testing::AssertionFailure() << "\"" << l << "\" does not end in \": " << message << "\"";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no log line \"" << message << "\" in:\n" << log;
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class StartupTest : public ServiceTest {};

// A whole small file (/proc's), or "".
std::string read_text_file(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
  close(fd);
  return out;
}

TEST_F(StartupTest, LogsServerIdAndChannelCreationInLogLineFormat) {
  gateway = 3;
  launch();
  // The copy of the log taken next is checked without further waiting, so the test first waits
  // until the timeout line is there.
  ASSERT_NE(wait_log("timeout=", ms(2000)), std::string::npos);
  std::string log = svc.err();
  EXPECT_TRUE(log_line_from(log, "create_channels", "svr=127.0.0.1:56011 id=3"));
  // The leading ": " and the closing newline pin the whole message: ": id=301\n" matches neither
  // "id=3010" nor the "id=3" at the end of the svr line.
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
  // The tests here keep one order: the fields that shape the settings (lines, gateway, key,
  // server_port) first, then prepare_settings(), then changes to the settings map, and launch()
  // last.
  prepare_settings();
  settings.erase("VOK_KEY");
  extra_env["VOK_KEY"] = key;  // must not be used: the server is reachable
  expect_exit = true;
  // launch(false) is the form for runs in which the usual login cannot be awaited, here because
  // the service must stop before it creates a channel.
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255);
  EXPECT_TRUE(log_line_from(svc.err(), "main", "create channels failed!"));
  auto asked = cfg.asked();
  // Shows that the server really was asked for the key. Without this, the same failure could come
  // from a run that never got as far as the setting.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "VOK_KEY"), asked.end());
}

TEST_F(StartupTest, SettingsAreReadInOrderFromServer) {
  launch();
  auto asked = cfg.asked();
  std::vector<std::string> want = {"TELPORT", "VOK_SVR", "VOK_ID", "VOK_KEY", "RMSIM"};
  // Must stop the test when too few settings were asked for, because begin() + 5 below would then
  // run past the end. Requests after the first five are allowed here.
  ASSERT_GE(asked.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 5), want);
}

// A setting that refuses the start: the line that names it, then the
// failure line, status 255, and nothing sent.
struct RefusedCase {
  // Becomes the last part of the test's name, so it must be unique in the list and made of
  // letters, digits and underscores only.
  const char *name;
  const char *setting;
  const char *value;  // null: the setting is missing
  // True hands the settings over through the configuration server, false through the environment.
  // Both ways must lead to the same refusal.
  bool via_server;
  // The full message after the file and number, as log_line_from() compares it, not a fragment.
  const char *reason;
};

// Joins the service fixture with a test parameter: the body runs once for each RefusedCase in the
// list below and reads its case with GetParam().
class RefusedSettingTest : public ServiceTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSettingTest, NamesTheSettingAndStopsWithStatus255) {
  const RefusedCase &c = GetParam();
  use_cfg_server = c.via_server;
  // Starts from a complete, valid set and then spoils one entry, so the refusal can only come from
  // the setting under test.
  prepare_settings();
  // A null value and an empty string are different cases: null removes the setting ("is not set"),
  // while "" leaves it present without content ("is empty").
  if (c.value)
    settings[c.setting] = c.value;
  else
    settings.erase(c.setting);
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255) << svc.err();
  std::string log = svc.err();
  EXPECT_TRUE(log_line_from(log, "read_settings", c.reason));
  EXPECT_TRUE(log_line_from(log, "main", "create channels failed!"));
  // A missing reason gives npos, the largest value, and fails this comparison. A missing failure
  // line would let it pass, which is why that line is checked on its own above.
  EXPECT_LT(log.find(c.reason), log.find("create channels failed!")) << log;
  EXPECT_EQ(log.find("Creating cli"), std::string::npos) << log;
  // Only a non-empty key can be searched for: find("") succeeds at position 0, so an empty key
  // would always seem to show in the log. The null test must come before the value is read.
  if (std::string(c.setting) == "VOK_KEY" && c.value && *c.value) {
    EXPECT_EQ(log.find(c.value), std::string::npos) << "the key shows in the log";
  }
  // Nothing went to the server.
  EXPECT_FALSE(server.recv(50));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSettingTest,
    ::testing::Values(
        RefusedCase{"NoServerCfg", "VOK_SVR", nullptr, true, "VOK_SVR is not set, refused"},
        RefusedCase{"EmptyServerCfg", "VOK_SVR", "", true, "VOK_SVR is empty, refused"},
        RefusedCase{"NoKeyCfg", "VOK_KEY", nullptr, true, "VOK_KEY is not set, refused"},
        RefusedCase{"EmptyKeyCfg", "VOK_KEY", "", true, "VOK_KEY is empty, refused"},
        RefusedCase{"NoServerEnv", "VOK_SVR", nullptr, false, "VOK_SVR is not set, refused"},
        RefusedCase{"EmptyKeyEnv", "VOK_KEY", "", false, "VOK_KEY is empty, refused"},
        RefusedCase{"KeyTooLong", "VOK_KEY", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHI", true,
                    "VOK_KEY is longer than 44 characters, refused"},
        RefusedCase{"TelportLetters", "TELPORT", "zz", true, "TELPORT is not a number, refused"},
        RefusedCase{"TelportTrailing", "TELPORT", "4x", false, "TELPORT is not a number, refused"},
        RefusedCase{"TelportBarePrefix", "TELPORT", "0x", true, "TELPORT is not a number, refused"},
        RefusedCase{"TelportEmpty", "TELPORT", "", true, "TELPORT is empty, refused"},
        RefusedCase{"TelportZero", "TELPORT", "0", true, "TELPORT 0 lies outside 1 to 256, refused"},
        RefusedCase{"TelportAbove", "TELPORT", "257", false,
                    "TELPORT 257 lies outside 1 to 256, refused"},
        RefusedCase{"TelportHexAbove", "TELPORT", "0x101", true,
                    "TELPORT 0x101 lies outside 1 to 256, refused"},
        RefusedCase{"TelportNegative", "TELPORT", "-1", true,
                    "TELPORT -1 lies outside 1 to 256, refused"},
        RefusedCase{"ServerPortAbove", "VOK_SVR", "127.0.0.1:99999", true,
                    "VOK_SVR port \"99999\" is not a number from 1 to 65535, refused"},
        RefusedCase{"ServerPortLetters", "VOK_SVR", "127.0.0.1:abc", false,
                    "VOK_SVR port \"abc\" is not a number from 1 to 65535, refused"},
        RefusedCase{"ServerPortZero", "VOK_SVR", "127.0.0.1:0", true,
                    "VOK_SVR port \"0\" is not a number from 1 to 65535, refused"},
        RefusedCase{"ServerPortHex", "VOK_SVR", "127.0.0.1:0x50", false,
                    "VOK_SVR port \"0x50\" is not a number from 1 to 65535, refused"},
        RefusedCase{"ServerHostEmpty", "VOK_SVR", ":56011", true,
                    "VOK_SVR host \"\" is empty, refused"},
        RefusedCase{"ServerHostShortAddress", "VOK_SVR", "3", false,
                    "VOK_SVR host \"3\" is not an address of four dotted parts, refused"}),
    [](const auto &info) { return std::string(info.param.name); });

// Three settings are wrong at once, each in a different way, and all three must be named in a
// single run: reading may not stop at the first refusal. The order of the lines is left open.
TEST_F(StartupTest, EveryRefusingSettingIsNamed) {
  prepare_settings();
  settings.erase("VOK_SVR");
  settings["VOK_KEY"] = "";
  settings["TELPORT"] = "many";
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255) << svc.err();
  std::string log = svc.err();
  for (const char *reason : {"TELPORT is not a number, refused", "VOK_SVR is not set, refused",
                             "VOK_KEY is empty, refused", "create channels failed!"})
    EXPECT_NE(log.find(reason), std::string::npos) << reason << "\n" << log;
}

struct BadArgs {
  const char *name;
  std::vector<std::string> args;
  // Ends in a newline, so the message must also end its line on standard error.
  const char *message;
};

class BadCommandLineTest : public ServiceTest, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(BadCommandLineTest, StopsWithStatus255AndMessage) {
  args = GetParam().args;
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255);
  EXPECT_NE(svc.err().find(GetParam().message), std::string::npos) << svc.err();
  // A missing option value still passes through the exit handler and its closing line. This
  // differs from the unknown options in RefusedArgsTest, where one line is the whole of standard
  // error.
  EXPECT_NE(svc.err().find(": exiting ...\n"), std::string::npos) << svc.err();
  EXPECT_FALSE(server.recv(50)) << "a channel was created";
}

// An option that follows is not taken as the missing value, so "--timeout -x" fails in the name of
// --timeout. "-tx 5" is refused as well, although a number comes after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLineTest,
    ::testing::Values(
        BadArgs{"LongWithoutValue", {"--timeout"}, "option \"--timeout\" require an argument\n"},
        BadArgs{"LongBeforeOption", {"--timeout", "-x"}, "option \"--timeout\" require an argument\n"},
        BadArgs{"ShortWithoutValue", {"-t"}, "option \"-t\" require an argument\n"},
        BadArgs{"ShortWithLetters", {"-tx", "5"}, "option \"-t\" require an argument\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the command line ------------------------------------------------

class CommandLineTest : public ServiceTest {
 protected:
  // The checks below only ask whether these files exist, so a leftover would count against the run
  // under test. The results of unlink() are ignored, because a file that is not there is the
  // normal case.
  void SetUp() override {
    ServiceTest::SetUp();
    // Left by an earlier test of this program: these runs must make none.
    unlink("/tmp/.vok_cli1");
    unlink("/run/vok_module/vok_module.lock");
  }

  // What a run that must not start the service may not have left behind:
  // a channel socket, the instance lock, an exchange with the
  // configuration server, a datagram to the SIM server.
  ::testing::AssertionResult opened_nothing() {
    // F_OK asks for existence only, not for access rights. Channels are numbered from 1, so the
    // first one's socket stands for all of them.
    if (access("/tmp/.vok_cli1", F_OK) == 0)
      return ::testing::AssertionFailure() << "/tmp/.vok_cli1 was made";
    if (access("/run/vok_module/vok_module.lock", F_OK) == 0)
      return ::testing::AssertionFailure() << "the lock file was made";
    if (!cfg.asked().empty())
      return ::testing::AssertionFailure() << "the configuration server was asked for "
                                           << cfg.asked().front();
    if (server.recv(50)) return ::testing::AssertionFailure() << "a datagram went to the server";
    return ::testing::AssertionSuccess();
  }
};

struct Answer {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> says;  // texts standard output must hold
};

class AnswerTest : public CommandLineTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(AnswerTest, PrintsAndExitsZeroWithoutOpeningAnything) {
  args = GetParam().args;
  expect_exit = true;
  launch(false);
  // The exit is awaited before the output is read, so that both streams are complete when they are
  // compared.
  EXPECT_EQ(svc.wait_exit(ms(5000)), 0) << svc.err();
  std::string out = svc.out();
  for (auto &text : GetParam().says) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  // Not even the exit handler's line: nothing was set up to log.
  EXPECT_EQ(svc.err(), "");
  EXPECT_TRUE(opened_nothing());
}

// Each text is looked for on its own, so the order and layout of the help may change freely, but
// an option, setting, path or status dropped from it fails the test.
const std::vector<std::string> kUsage = {
    "Usage: vok_module [OPTION]...", "--timeout=SECONDS", "--check", "--help", "--version",
    "/tmp/.syscfg-server", "environment", "TELPORT", "VOK_SVR", "VOK_ID", "VOK_KEY", "RMSIM",
    "~/.vok_modulerc", "/etc/vok_module.conf", "/tmp/.vok_cli<n>", "/tmp/.vok<n>",
    "/dev/ttyS<n+4>", "/run/vok_module/vok_module.lock", "SIGTERM", "Exit status", "255"};

// In HelpBeforeOthers, --help must win although a valid option stands before it and --check after
// it. The version cases only look for the program's name; the form of the number has its own test
// below.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerTest,
    ::testing::Values(Answer{"Help", {"--help"}, kUsage}, Answer{"H", {"-h"}, kUsage},
                      Answer{"HelpBeforeOthers", {"-t", "5", "--help", "--check"}, kUsage},
                      Answer{"Version", {"--version"}, {"vok_module "}},
                      Answer{"V", {"-V"}, {"vok_module "}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CommandLineTest, VersionIsOneLineWithTheNumber) {
  args = {"--version"};
  expect_exit = true;
  launch(false);
  ASSERT_EQ(svc.wait_exit(ms(5000)), 0);
  std::string out = svc.out();
  // rfind() with position 0 can only match at the very start, so this means "begins with".
  ASSERT_EQ(out.rfind("vok_module ", 0), 0u) << out;
  // 11 is the length of "vok_module " with its blank; what remains is the number and the newline.
  std::string number = out.substr(11);
  // Has to stop the test on failure, since back() and pop_back() must not be called on an empty
  // string.
  ASSERT_FALSE(number.empty());
  EXPECT_EQ(number.back(), '\n');
  number.pop_back();
  int dots = 0;
  // With the last newline removed, only digits and dots may remain, so a second line of output
  // would fail here too. "1.2.3" passes with its two dots.
  for (char c : number) {
    if (c == '.') dots++;
    else EXPECT_TRUE(isdigit((unsigned char)c)) << out;
  }
  EXPECT_EQ(dots, 2) << out;
}

struct Refused {
  const char *name;
  std::vector<std::string> args;
  const char *line;  // the whole of standard error
};

class RefusedArgsTest : public CommandLineTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedArgsTest, OneLineNamingItAndStatus255) {
  args = GetParam().args;
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255) << svc.err();
  // The whole of standard error is compared, not searched: neither a log line nor the exit
  // handler's line may come with the message.
  EXPECT_EQ(svc.err(), GetParam().line);
  EXPECT_EQ(svc.out(), "");
  EXPECT_TRUE(opened_nothing());
}

// Arguments are judged from left to right, so --bogus is refused before the --help behind it is
// reached. In the group "-Vx" the unknown letter wins over the valid -V and is named alone, as
// "-x". Long options cannot be shortened, and after "--" even --help is a plain argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedArgsTest,
    ::testing::Values(
        Refused{"LongUnknown", {"--bogus"},
                "vok_module: unknown option \"--bogus\" (see vok_module --help)\n"},
        Refused{"Abbreviation", {"--time=30"},
                "vok_module: unknown option \"--time=30\" (see vok_module --help)\n"},
        Refused{"AfterAGoodOne", {"-t", "5", "--bogus", "--help"},
                "vok_module: unknown option \"--bogus\" (see vok_module --help)\n"},
        Refused{"ShortUnknown", {"-x"},
                "vok_module: unknown option \"-x\" (see vok_module --help)\n"},
        Refused{"LetterInAGroup", {"-Vx"},
                "vok_module: unknown option \"-x\" (see vok_module --help)\n"},
        Refused{"Stray", {"start"},
                "vok_module: unexpected argument \"start\" (see vok_module --help)\n"},
        Refused{"StrayAfterAValue", {"--timeout", "5", "6"},
                "vok_module: unexpected argument \"6\" (see vok_module --help)\n"},
        Refused{"AfterDoubleDash", {"--", "--help"},
                "vok_module: unexpected argument \"--help\" (see vok_module --help)\n"},
        Refused{"LoneDash", {"-"},
                "vok_module: unexpected argument \"-\" (see vok_module --help)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CommandLineTest, CheckPrintsWhatWouldRunAndStartsNothing) {
  lines = 3;
  gateway = 4;
  serial = true;
  no_pty = {1, 2, 3};
  args = {"--check", "-t", "20"};
  expect_exit = true;
  launch(false);
  // A start would run, with no serial port of its three: said, status 1.
  ASSERT_EQ(svc.wait_exit(ms(5000)), 1) << svc.err();
  // No user _vok in the sandbox: the check runs as its caller, and says so.
  EXPECT_EQ(svc.out(),
            "checked as: root (uid 0), HOME /tmp/home from the environment: there is no user "
            "_vok, so not as the start-up scripts start it\n"
            "lines: 3\n"
            "mode: serial link (RMSIM 1), /dev/ttyS5 to /dev/ttyS7\n"
            "server: 127.0.0.1:56011\n"
            "id: 4\n"
            "key: set, not shown\n"
            "monitor: every 20000 ms\n"
            "server commands: one of a type per line every 10 s, a machine reboot per gateway "
            "every 60 s (0: no limit)\n"
            "machine reboots: passed on\n"
            "server digests: counted, not verified\n"
            "defaults: none read (--defaults /etc/default/vok_module reads the start-up scripts' "
            "file)\n"
            "options files: none\n"
            "TELPORT: from the configuration server\n"
            "VOK_SVR: from the configuration server\n"
            "VOK_ID: from the configuration server\n"
            "VOK_KEY: from the configuration server\n"
            "RMSIM: from the configuration server\n"
            "running: no\n"
            "line 1: /dev/ttyS5 cannot be opened (No such file or directory): the line would run "
            "in line mode\n"
            "line 2: /dev/ttyS6 cannot be opened (No such file or directory): the line would run "
            "in line mode\n"
            "line 3: /dev/ttyS7 cannot be opened (No such file or directory): the line would run "
            "in line mode\n");
  // The settings were read as a start reads them; the fixture checks that
  // the key shows nowhere.
  auto asked = cfg.asked();
  std::vector<std::string> want = {"TELPORT", "VOK_SVR", "VOK_ID", "VOK_KEY", "RMSIM"};
  EXPECT_EQ(asked, want);
  EXPECT_EQ(access("/tmp/.vok_cli1", F_OK), -1) << "a channel was made";
  EXPECT_EQ(access("/run/vok_module/vok_module.lock", F_OK), -1) << "a check takes no lock";
  EXPECT_EQ(svc.err().find("open /dev/ttyS"), std::string::npos) << "a serial port was opened";
  // A check is no start whose end the exit handler logs.
  EXPECT_EQ(svc.err().find("exiting ..."), std::string::npos) << svc.err();
  EXPECT_FALSE(server.recv(50));
}

// With a configuration server that answers, the environment is not read:
// the defaults file's settings are said to be unused, not taken, and the
// check refuses for the setting the server lacks.
TEST_F(CommandLineTest, CheckSaysTheDefaultsFileIsNotUsedWhenTheServerAnswers) {
  prepare_settings();
  settings.erase("VOK_SVR");
  ASSERT_TRUE(write_text_file("/tmp/defaults",
                              "TELPORT=1\nVOK_SVR=127.0.0.1:56011\nVOK_KEY=k\n"));
  args = {"--check", "--defaults", "/tmp/defaults"};
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255) << svc.err();
  std::string out = svc.out();
  EXPECT_NE(out.find("defaults: /tmp/defaults not used: the configuration server answers, and "
                     "the environment is read only when it cannot be reached\n"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("settings taken"), std::string::npos) << out;
  EXPECT_NE(out.find("\nVOK_SVR: not in the configuration server, which answered"),
            std::string::npos) << out;
  EXPECT_EQ(svc.err().find("exiting ..."), std::string::npos) << svc.err();
}

// Files another user could have written steer no start: an options file
// or the defaults file owned by someone else, or writable by group or
// others, refuses the start (and a check) with one line naming the file,
// its owner and its mode.
struct Untrusted {
  const char *name;
  const char *path;
  uid_t owner;
  mode_t mode;
  const char *said;
};

class UntrustedFileTest : public CommandLineTest, public ::testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedFileTest, RefusesTheStartAndTheCheck) {
  const Untrusted &c = GetParam();
  mkdir("/tmp/home", 0755);
  bool defaults = std::string(c.path) == "/tmp/defaults";
  ASSERT_TRUE(write_text_file(c.path, defaults ? "TELPORT=1\n" : "timeout=5\n"));
  ASSERT_EQ(chown(c.path, c.owner, c.owner), 0);
  ASSERT_EQ(chmod(c.path, c.mode), 0);
  if (defaults) args = {"--defaults", "/tmp/defaults"};
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255) << svc.err();
  EXPECT_NE(svc.err().find(c.said), std::string::npos) << svc.err();
  EXPECT_TRUE(opened_nothing());
  Process check;
  std::vector<std::string> check_args = args;
  check_args.insert(check_args.begin(), "--check");
  ASSERT_TRUE(check.start(check_args, env));
  EXPECT_EQ(check.wait_exit(ms(5000)), 255) << check.err();
  EXPECT_NE(check.err().find(c.said), std::string::npos) << check.err();
  // A check is no start: a refused file does not end it as one.
  EXPECT_EQ(check.err().find("exiting ..."), std::string::npos) << check.err();
  unlink(c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UntrustedFileTest,
    ::testing::Values(
        Untrusted{"OptionsOfAnotherUser", "/tmp/home/.vok_modulerc", 65534, 0644,
                  "vok_module: /tmp/home/.vok_modulerc belongs to uid 65534 and has mode 0644: an "
                  "options file is read only when it belongs to root or to uid 0 and no group or "
                  "other user may write it; refused\n"},
        Untrusted{"OptionsAnyoneMayWrite", "/tmp/home/.vok_modulerc", 0, 0666,
                  "vok_module: /tmp/home/.vok_modulerc belongs to uid 0 and has mode 0666: "},
        Untrusted{"DefaultsOfAnotherUser", "/tmp/defaults", 65534, 0600,
                  ": defaults file /tmp/defaults belongs to uid 65534 and has mode 0600: it is "
                  "read only when it belongs to root or to uid 0 and no group or other user may "
                  "write it; refused\n"},
        Untrusted{"DefaultsTheGroupMayWrite", "/tmp/defaults", 0, 0660,
                  ": defaults file /tmp/defaults belongs to uid 0 and has mode 0660: "}),
    [](const auto &info) { return std::string(info.param.name); });

// A security switch given a value that is neither on nor off is not
// guessed: the start and the check refuse it, naming it.
TEST_F(CommandLineTest, SecuritySwitchThatIsNeitherOnNorOffRefuses) {
  mkdir("/tmp/home", 0755);
  ASSERT_TRUE(write_text_file("/tmp/home/.vok_modulerc", "refuse-machine-reboot=maybe\n"));
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255) << svc.err();
  const std::string said =
      "option \"refuse-machine-reboot\" of an options file is neither on nor off (see the line "
      "before): a security switch is not guessed, refused\n";
  EXPECT_NE(svc.err().find("invalid line 1 in /tmp/home/.vok_modulerc: option "
                           "\"refuse-machine-reboot\" is on or off"),
            std::string::npos) << svc.err();
  EXPECT_NE(svc.err().find(said), std::string::npos) << svc.err();
  EXPECT_TRUE(opened_nothing());
  Process check;
  ASSERT_TRUE(check.start({"--check"}, env));
  EXPECT_EQ(check.wait_exit(ms(5000)), 255) << check.err();
  EXPECT_NE(check.err().find(said), std::string::npos) << check.err();
  unlink("/tmp/home/.vok_modulerc");
}

// A SIGHUP that comes as soon as main() has begun (a reload sent while the
// service starts) waits for the loop: it neither ends the service (status
// 129, which a supervisor does not restart) nor is lost.
TEST_F(StartupTest, HangupInTheFirstMillisecondsDoesNotEndTheService) {
  if (target().emulated()) GTEST_SKIP() << "the guest's signal state is not visible in /proc";
  launch(false);
  // main() has begun once SIGCHLD is ignored (its first lines); from then
  // on a hang-up every 200 microseconds until the login.
  std::string status = "/proc/" + std::to_string(svc.pid()) + "/status";
  int64_t end = now_ms() + ms(5000);
  bool begun = false;
  while (!begun && now_ms() < end) {
    std::string text = read_text_file(status);
    size_t at = text.find("SigIgn:\t");
    if (at != std::string::npos)
      begun = (strtoull(text.c_str() + at + 8, nullptr, 16) >> (SIGCHLD - 1)) & 1;
  }
  ASSERT_TRUE(begun) << "main() never began";
  int sent = 0;
  std::optional<Datagram> login;
  while (!login && now_ms() < end) {
    if (kill(svc.pid(), SIGHUP) == 0) sent++;
    usleep(200);
    login = server.recv(0);
  }
  EXPECT_TRUE(svc.running()) << "ended by the hang-up\n" << svc.err();
  ASSERT_TRUE(login) << svc.err();
  EXPECT_GT(sent, 0);
  EXPECT_NE(wait_log(": SIGHUP", ms(3000)), std::string::npos) << svc.err();
}

// telport is the setting as written, lines the decimal count that --check must print for it.
struct CheckLines {
  const char *name;
  const char *telport;
  const char *lines;
};

class CheckLinesTest : public CommandLineTest, public ::testing::WithParamInterface<CheckLines> {};

TEST_P(CheckLinesTest, AcceptedLineCounts) {
  use_cfg_server = false;
  prepare_settings();
  settings["TELPORT"] = GetParam().telport;
  args = {"--check"};
  expect_exit = true;
  launch(false);
  ASSERT_EQ(svc.wait_exit(ms(5000)), 0) << svc.err();
  // The line after the one that names the user checked as.
  std::string out = svc.out();
  size_t second = out.find('\n') + 1;
  EXPECT_EQ(out.substr(second, out.find('\n', second) + 1 - second),
            std::string("lines: ") + GetParam().lines + "\n");
}

// The accepted counterparts to the refused values: both ends of the range, 0x100 and octal 0400 (4
// * 64) as 256, blanks around the number and a plus sign.
INSTANTIATE_TEST_SUITE_P(Cases, CheckLinesTest,
                         ::testing::Values(CheckLines{"One", "1", "1"},
                                           CheckLines{"Most", "256", "256"},
                                           CheckLines{"MostHex", "0x100", "256"},
                                           CheckLines{"MostOctal", "0400", "256"},
                                           CheckLines{"Blanks", " 3 ", "3"},
                                           CheckLines{"Plus", "+2", "2"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Two settings are refused, so the check ends with 255 like a real start, not with the 1 that
// stands for a missing serial port. The report on where the settings came from is still printed.
TEST_F(CommandLineTest, CheckOfRefusedSettingsFailsWithTheReasons) {
  prepare_settings();
  settings.erase("VOK_KEY");
  settings["TELPORT"] = "300";
  args = {"--check"};
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255) << svc.err();
  // No summary of a start that would not run; where each setting came from.
  EXPECT_EQ(svc.out().find("lines:"), std::string::npos) << svc.out();
  EXPECT_NE(svc.out().find("\nTELPORT: from the configuration server\n"), std::string::npos)
      << svc.out();
  EXPECT_NE(svc.out().find("\nVOK_KEY: not in the configuration server, which answered (the "
                           "environment is not read then)\n"),
            std::string::npos)
      << svc.out();
  std::string log = svc.err();
  EXPECT_TRUE(log_line_from(log, "read_settings", "TELPORT 300 lies outside 1 to 256, refused"));
  EXPECT_TRUE(log_line_from(log, "read_settings", "VOK_KEY is not set, refused"));
  EXPECT_EQ(access("/tmp/.vok_cli1", F_OK), -1);
}

// The start-up scripts' file read by the service itself: what the
// environment lacks is taken from it (quotes as the scripts' shell reads
// them), the environment wins, other names and broken lines are passed
// over (a broken line by its number only: it may hold the key); --check
// says where each setting came from, and a start runs on the same.
TEST_F(CommandLineTest, DefaultsFileFillsWhatTheEnvironmentLacks) {
  use_cfg_server = false;
  // Must be the same text as in the file below, without its quotes, for the login expected at the
  // end to match.
  key = "a key with blanks";
  prepare_settings();
  // These three are left for the file to supply and make up the "3 settings taken". TELPORT and
  // VOK_ID stay in the environment, so the file's lines for them do not count, nor does
  // VOK_MODULE_OPTS, which is no setting.
  for (const char *taken : {"VOK_SVR", "VOK_KEY", "RMSIM"}) settings.erase(taken);
  settings["TELPORT"] = "1";  // the environment's, over the file's 3
  ASSERT_TRUE(write_text_file("/tmp/defaults",
                              "# the scripts' settings\n"
                              "TELPORT=3\n"
                              "VOK_SVR=127.0.0.1:56011\n"
                              "\n"
                              "export VOK_KEY='a key with blanks'\n"
                              "RMSIM=\"2\"  # line mode\n"
                              "VOK_MODULE_OPTS=--log-time\n"
                              "VOK_ID=$(reboot)\n"));
  args = {"--check", "--defaults", "/tmp/defaults"};
  expect_exit = true;
  launch(false);
  ASSERT_EQ(svc.wait_exit(ms(5000)), 0) << svc.err();
  std::string out = svc.out();
  for (const char *said : {"lines: 1\n", "mode: line (RMSIM 2)\n", "server: 127.0.0.1:56011\n",
                           "defaults: /tmp/defaults, 3 settings taken\n",
                           "TELPORT: from the environment (the configuration server cannot be "
                           "reached)\n",
                           "VOK_SVR: from /tmp/defaults (the configuration server cannot be "
                           "reached)\n",
                           "VOK_ID: from the environment (the configuration server cannot be "
                           "reached)\n",
                           "VOK_KEY: from /tmp/defaults (the configuration server cannot be "
                           "reached)\n",
                           "RMSIM: from /tmp/defaults (the configuration server cannot be "
                           "reached)\n",
                           "running: no\n"})
    EXPECT_NE(out.find(said), std::string::npos) << said << " not in:\n" << out;
  // The eighth line, counting the comment and the blank one, is VOK_ID=$(reboot). It must be
  // passed over as text and not run as a shell would run it.
  EXPECT_TRUE(log_line_from(svc.err(), "defaults_file_load",
                            "defaults file /tmp/defaults: line 8 is not NAME=value, skipped"));
  EXPECT_EQ(svc.err().find("reboot"), std::string::npos) << "a line's text was shown";
  // The start reads the same: it logs in with the file's key.
  args = {"--defaults", "/tmp/defaults"};
  // The check has ended, so the real start runs as a process of its own with the fixture's
  // environment, and the test stops it itself.
  Process start;
  ASSERT_TRUE(start.start(args, env));
  EXPECT_TRUE(wait_exact(1, expected(1, T_LOGIN), ms(5000))) << start.err();
  start.stop();
}

// --check beside a running service names it and leaves its ports alone;
// without one, it opens each serial port (and says which cannot be).
TEST_F(CommandLineTest, CheckNamesARunningInstanceAndProbesTheSerialPorts) {
  lines = 2;
  serial = true;
  no_pty = {2};
  launch(false);
  // The login shows that the service is up; only then can a check beside it be expected to find a
  // running instance.
  ASSERT_TRUE(wait_exact(1, expected(1, T_LOGIN), ms(5000))) << svc.err();
  Process check;
  ASSERT_TRUE(check.start({"--check"}, env));
  EXPECT_EQ(check.wait_exit(ms(5000)), 0) << check.err();
  EXPECT_NE(check.out().find("running: pid " + std::to_string(svc.pid()) +
                             " (holds /run/vok_module/vok_module.lock)\n"
                             "serial ports: in use by the running instance, not opened\n"),
            std::string::npos)
      << check.out();
  kill(svc.pid(), SIGTERM);
  // The end of the service has to be awaited before the next check, which must report "running:
  // no" and open the ports itself.
  ASSERT_EQ(svc.wait_exit(ms(5000)), 0);
  expect_exit = true;
  Process again;
  ASSERT_TRUE(again.start({"--check"}, env));
  EXPECT_EQ(again.wait_exit(ms(5000)), 1) << again.err();
  EXPECT_NE(again.out().find("running: no\n"
                             "line 1: /dev/ttyS5 opens\n"
                             "line 2: /dev/ttyS6 cannot be opened (No such file or directory): "
                             "the line would run in line mode\n"),
            std::string::npos)
      << again.out();
}

TEST_F(StartupTest, KeyOfMoreThan44CharactersIsRefused) {
  // 45 letters plus the 5 of "-long" make 50.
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

// The upper edge of the key length: 10 digits, 26 small and 8 capital letters. The assertion
// guards the literal, since a key of another length would no longer test the limit.
TEST_F(StartupTest, KeyOfExactly44CharactersWorks) {
  key = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";
  ASSERT_EQ(key.size(), 44u);
  launch();  // login and state report carry digests over the whole key
}

TEST_F(StartupTest, FourLineModeChannelsWithoutTelport) {
  // What the fixture has to expect, not what the service is told: with TELPORT missing, the
  // service must come to four lines by itself.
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

// A missing VOK_ID does not refuse the start, unlike a missing server or key. It counts as gateway
// 0, so the id is 0 * 100 + line.
TEST_F(StartupTest, MissingGatewayIdGivesLineAsId) {
  lines = 3;
  gateway = 0;
  prepare_settings();
  settings.erase("VOK_ID");
  launch();  // line 3 logs in with id 3
}

TEST_F(StartupTest, NumbersReadWithPrefixBase) {
  lines = 2;
  // The fixture expects gateway 17, while the service is given "021", which is 2 * 8 + 1. Read as
  // decimal it would log in with 2101 instead of 1701.
  gateway = 0x11;  // 17
  prepare_settings();
  settings["TELPORT"] = "0x2";
  settings["VOK_ID"] = "021";  // octal 17
  launch();  // ids 1701 and 1702
}

TEST_F(StartupTest, ServerWithDecimalPort) {
  server_port = 10000;
  prepare_settings();
  settings["VOK_SVR"] = "127.0.0.1:10000";
  launch();
}

// The fixture's port is left as it is, so the login only arrives if the service fills in that same
// port by itself.
TEST_F(StartupTest, ServerWithoutPortUsesDefaultPort) {
  prepare_settings();
  settings["VOK_SVR"] = "127.0.0.1";
  launch();
}

TEST_F(StartupTest, ServerNameFromHostsFile) {
  // Another host comes first, so taking the first entry of the file instead of the matching one
  // would give the wrong address.
  ASSERT_TRUE(write_text_file("/tmp/hosts.test", "127.0.0.9 other\n127.0.0.1 simsrv\n"));
  // The file must be in place before the launch, as the service looks the name up while it starts.
  ASSERT_TRUE(bind_file("/tmp/hosts.test", "/etc/hosts"));
  prepare_settings();
  settings["VOK_SVR"] = "simsrv:56011";
  launch();
  // An EXPECT, so that a failure here still lets the test go on and take the replaced hosts file
  // away again.
  EXPECT_NE(wait_log(": server ip: 127.0.0.1:56011\n", ms(2000)), std::string::npos);
  unbind("/etc/hosts");
}

TEST_F(StartupTest, UnresolvedServerKeepsChannelUp) {
  ASSERT_TRUE(write_text_file("/tmp/hosts.test", "127.0.0.1 localhost\n"));
  ASSERT_TRUE(bind_file("/tmp/hosts.test", "/etc/hosts"));
  prepare_settings();
  // Names under .invalid are reserved and never resolve, so the lookup fails on any machine.
  settings["VOK_SVR"] = "no-such-sim-server.invalid";
  launch(false);
  // A failing lookup may take its time, hence the longer wait. The check that nothing was sent
  // comes after it, when the failure is known.
  EXPECT_NE(wait_log("dns name error:", ms(10000)), std::string::npos) << svc.err();
  EXPECT_FALSE(server.recv(ms(300))) << "sent without a server address";
  // The channel lives on: its telephony link works.
  EXPECT_TRUE(wait_tel(1, "MSTATE\n", ms(3000)));
  unbind("/etc/hosts");
}

}  // namespace
