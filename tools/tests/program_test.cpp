// The programs' shared command line (tools/common/program.h): the own
// options through the handler, the shared peer options, --help and
// --version, and the usage errors, each with its exit status.
#include "tools/common/program.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tools/common/args.h"

namespace vt {
namespace {

int g_usage_shown = 0;  // usage() calls
FILE *g_usage_to = nullptr;
void usage(FILE *out) {
  g_usage_shown++;
  g_usage_to = out;
}

const Program kTest = {"vok-test", usage};

struct Parsed {
  int status;
  std::vector<std::string> taken;  // "c=arg" of the program's own options
  PeerOptions peer;
  std::string out;
};

// Parses args (without the program name) with own options "-x", "--flag"
// and "--value V" ("bad" is a usage error of the handler's).
Parsed parse(std::vector<std::string> args, bool peer) {
  static const struct option longopts[] = {{"flag", no_argument, nullptr, 'f'},
                                           {"value", required_argument, nullptr, 'v'},
                                           {nullptr, 0, nullptr, 0}};
  args.insert(args.begin(), "vok-test");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  g_usage_shown = 0;
  g_usage_to = nullptr;
  optind = 0;  // a fresh scan for each case
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.status = parse_options(kTest, (int)args.size(), argv.data(), "xfv:", longopts,
                           peer ? &p.peer : nullptr, [&p](int c, const char *arg) {
    if (c == 'v' && std::string(arg) == "bad") return usage_error(kTest, "bad --value %s", arg);
    if (c != 'x' && c != 'f' && c != 'v') return kOptionUnknown;
    p.taken.push_back(std::string(1, (char)c) + "=" + (arg ? arg : ""));
    return kOptionTaken;
  });
  p.out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return p;
}

TEST(Program, OptionsGoToTheirOwnersAndEveryOtherAnswerHasItsStatus) {
  const struct {
    std::vector<std::string> args;
    bool peer;
    int status;
    std::vector<std::string> taken;
    int usage_shown;
    FILE *usage_to;
  } cases[] = {
      {{}, true, kOptionsParsed, {}, 0, nullptr},
      {{"-x", "--flag", "--value", "7"}, true, kOptionsParsed, {"x=", "f=", "v=7"}, 0, nullptr},
      {{"--val=8"}, false, kOptionsParsed, {"v=8"}, 0, nullptr},  // a unique prefix
      {{"--help"}, true, 0, {}, 1, stdout},
      {{"-x", "-h", "--bogus"}, false, 0, {"x="}, 1, stdout},  // answered where it stands
      {{"--value", "bad"}, true, kUsageError, {}, 1, stderr},
      {{"--bogus"}, true, kUsageError, {}, 1, stderr},
      {{"--control", "/x"}, false, kUsageError, {}, 1, stderr},  // not a peer: not shared
      {{"-x", "left", "over"}, true, kUsageError, {"x="}, 1, stderr},
      {{"--value"}, true, kUsageError, {}, 1, stderr},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const std::string &a : c.args) shown += a + " ";
    Parsed p = parse(c.args, c.peer);
    EXPECT_EQ(p.status, c.status) << shown;
    EXPECT_EQ(p.taken, c.taken) << shown;
    EXPECT_EQ(g_usage_shown, c.usage_shown) << shown;
    EXPECT_EQ(g_usage_to, c.usage_to) << shown;
  }
}

TEST(Program, SharedPeerOptionsAndVersion) {
  Parsed p = parse({"--control", "/tmp/c", "--no-stdin", "--events", "--quiet", "--duration", "5",
                    "-x"},
                   true);
  EXPECT_EQ(p.status, kOptionsParsed);
  EXPECT_EQ(p.peer.control, "/tmp/c");
  EXPECT_FALSE(p.peer.use_stdin);
  EXPECT_TRUE(p.peer.events);
  EXPECT_TRUE(p.peer.quiet);
  EXPECT_EQ(p.peer.duration_s, 5);
  EXPECT_EQ(p.taken, std::vector<std::string>{"x="});
  Parsed v = parse({"--version"}, false);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("vok-test ", 0), 0u) << v.out;
}

TEST(Program, HelpOrVersionFirstForAProgramWithoutOptions) {
  const struct {
    std::vector<std::string> args;
    bool answered;
  } cases[] = {
      {{"--help"}, true}, {{"-h"}, true},        {{"--version"}, true}, {{"-V"}, true},
      {{}, false},        {{"sock", "--help"}, false}, {{"-1"}, false},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "vok-test");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    int status = -1;
    g_usage_shown = 0;
    testing::internal::CaptureStdout();
    bool answered = answer_help_or_version(kTest, (int)argv.size(), argv.data(), &status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answered, c.answered) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(status, c.answered ? 0 : -1);
  }
}

}  // namespace
}  // namespace vt
