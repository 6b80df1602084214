// The module monitor's period lies between one second and a day: a
// "timeout" outside that range, or one that is not a number, stops the
// start-up before any channel exists, with a line naming the option.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

struct RefusedCase {
  const char *name;
  std::vector<std::string> args;
  const char *rc;     // contents of ~/.vok_modulerc, or nullptr
  const char *shown;  // the refused text as the line quotes it
};

class RefusedPeriodTest : public ServiceTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPeriodTest, StopsWithStatus255NamingTheOption) {
  const RefusedCase &c = GetParam();
  args = c.args;
  mkdir("/tmp/home", 0755);
  if (c.rc)
    ASSERT_TRUE(write_text_file("/tmp/home/.vok_modulerc", c.rc));
  else
    unlink("/tmp/home/.vok_modulerc");
  expect_exit = true;
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255) << svc.err();
  std::string line = std::string("option \"timeout\" refused: \"") + c.shown +
                     "\" is not a number of seconds from 1 to 86400\n";
  EXPECT_NE(svc.err().find(line), std::string::npos) << svc.err();
  EXPECT_EQ(svc.err().find("timeout="), std::string::npos) << "a monitor was made";
  EXPECT_FALSE(server.recv(50)) << "a channel was created";
  EXPECT_TRUE(cfg.asked().empty()) << "settings were read";
  unlink("/tmp/home/.vok_modulerc");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPeriodTest,
    ::testing::Values(RefusedCase{"Zero", {"-t", "0"}, nullptr, "0"},
                      RefusedCase{"NotANumber", {"-t", "x"}, nullptr, "x"},
                      RefusedCase{"TrailingLetters", {"--timeout=5s"}, nullptr, "5s"},
                      RefusedCase{"Negative", {"--timeout=-1"}, nullptr, "-1"},
                      RefusedCase{"OctalWithBadDigit", {"-t", "08"}, nullptr, "08"},
                      RefusedCase{"AboveADay", {"-t", "86401"}, nullptr, "86401"},
                      // Would wrap round to 704 ms in 32 bits.
                      RefusedCase{"WrapsInMilliseconds", {"-t", "4294968"}, nullptr, "4294968"},
                      RefusedCase{"FromFile", {}, "timeout=0\n", "0"}),
    [](const auto &info) { return std::string(info.param.name); });

struct AcceptedCase {
  const char *name;
  std::vector<std::string> args;
  const char *log;
};

class AcceptedPeriodTest : public ServiceTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedPeriodTest, RangeEndsAndBases) {
  args = GetParam().args;
  unlink("/tmp/home/.vok_modulerc");
  launch();
  EXPECT_NE(wait_log(std::string(": ") + GetParam().log + "\n", ms(2000)), std::string::npos) << svc.err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedPeriodTest,
    ::testing::Values(AcceptedCase{"OneSecond", {"-t", "1"}, "timeout=1000"},
                      AcceptedCase{"ADay", {"-t", "86400"}, "timeout=86400000"},
                      AcceptedCase{"Octal", {"-t", "010"}, "timeout=8000"},
                      AcceptedCase{"Blanks", {"-t", " 7 "}, "timeout=7000"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
