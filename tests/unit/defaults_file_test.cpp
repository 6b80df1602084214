// The start-up scripts' settings file as the service reads it: the values
// the scripts' shell would give, the environment's own values kept, names
// that are not settings passed over, and lines that are no plain
// assignment named by their number alone.
#include "app/defaults_file.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/unit/ns_main.h"
#include "tests/unit/stderr_capture.h"

namespace {

const char kPath[] = "/tmp/defaults";

void write_defaults(const std::string &text) {
  FILE *f = fopen(kPath, "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
  chmod(kPath, 0600);  // whatever the umask: root's file, as the package makes it
}

class DefaultsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *n : {"TELPORT", "VOK_SVR", "VOK_ID", "VOK_KEY", "RMSIM", "LINE3_GSM_STATUS",
                          "VOK_MODULE_OPTS", "PATHX"})
      unsetenv(n);
  }
};

struct Value {
  const char *line;   // the assignment of VOK_SVR as written in the file
  const char *value;  // what the shell gives; null: the line is not taken
};

TEST_F(DefaultsFile, ValuesAsTheScriptsShellReadsThem) {
  const Value cases[] = {
      {"VOK_SVR=sim.example:56011", "sim.example:56011"},
      {"VOK_SVR='a key with blanks'", "a key with blanks"},
      {"VOK_SVR='it''s'", "its"},
      {"VOK_SVR=\"say \\\"hi\\\" \\\\ \\$x\"", "say \"hi\" \\ $x"},
      {"VOK_SVR=ab#cd", "ab#cd"},
      {"VOK_SVR=abc   # a comment", "abc"},
      {"VOK_SVR=a\\ b", "a b"},
      {"export VOK_SVR=exported", "exported"},
      {"  VOK_SVR=indented", "indented"},
      {"VOK_SVR=", ""},
      {"VOK_SVR='unclosed", nullptr},
      {"VOK_SVR=\"$(reboot)\"", nullptr},
      {"VOK_SVR=`reboot`", nullptr},
      {"VOK_SVR=a;reboot", nullptr},
      {"VOK_SVR=two words", nullptr},
      {"VOK_SVR = spaced", nullptr},
  };
  for (const Value &c : cases) {
    SCOPED_TRACE(c.line);
    unsetenv("VOK_SVR");
    write_defaults(std::string("# settings\n\n") + c.line + "\n");
    StderrCapture err;
    int taken = defaults_file_load(kPath);
    const char *got = getenv("VOK_SVR");
    if (c.value) {
      EXPECT_EQ(taken, 1);
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.value);
      EXPECT_TRUE(defaults_file_gave("VOK_SVR"));
      EXPECT_EQ(err.text(), "");
    } else {
      EXPECT_EQ(taken, 0);
      EXPECT_EQ(got, nullptr);
      EXPECT_NE(err.text().find(": defaults file /tmp/defaults: line 3 is not NAME=value, "
                                "skipped\n"),
                std::string::npos)
          << err.text();
      EXPECT_EQ(err.text().find("reboot"), std::string::npos) << "the line's text was shown";
    }
  }
}

TEST_F(DefaultsFile, EnvironmentWinsAndOnlySettingsAreTaken) {
  setenv("TELPORT", "1", 1);
  write_defaults("TELPORT=3\nVOK_ID=7\nLINE3_GSM_STATUS=LOGIN\nVOK_MODULE_OPTS=--syslog\n"
                 "PATHX=/evil\nLINE_GSM_STATUS=x\n");
  EXPECT_EQ(defaults_file_load(kPath), 2);
  EXPECT_STREQ(getenv("TELPORT"), "1");
  EXPECT_FALSE(defaults_file_gave("TELPORT"));
  EXPECT_STREQ(getenv("VOK_ID"), "7");
  EXPECT_TRUE(defaults_file_gave("VOK_ID"));
  EXPECT_STREQ(getenv("LINE3_GSM_STATUS"), "LOGIN");
  EXPECT_EQ(getenv("VOK_MODULE_OPTS"), nullptr);
  EXPECT_EQ(getenv("PATHX"), nullptr);
  EXPECT_STREQ(defaults_file_path(), kPath);
}

// An editor may leave the last line without its line feed: the shell
// still reads it, and so does the service.
TEST_F(DefaultsFile, LastLineWithoutLineFeedIsTaken) {
  const struct {
    const char *text;
    const char *svr;  // VOK_SVR as read
  } cases[] = {
      {"VOK_ID=7\nVOK_SVR=sim.example:56011", "sim.example:56011"},
      {"VOK_ID=7\nVOK_SVR='quoted last'", "quoted last"},
      {"VOK_ID=7\nVOK_SVR=dos\r", "dos"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    unsetenv("VOK_ID");
    unsetenv("VOK_SVR");
    write_defaults(c.text);
    StderrCapture err;
    EXPECT_EQ(defaults_file_load(kPath), 2);
    EXPECT_STREQ(getenv("VOK_ID"), "7");
    ASSERT_NE(getenv("VOK_SVR"), nullptr);
    EXPECT_STREQ(getenv("VOK_SVR"), c.svr);
    EXPECT_EQ(err.text(), "");
  }
}

TEST_F(DefaultsFile, MissingFileIsNamedAndChangesNothing) {
  unlink(kPath);
  StderrCapture err;
  EXPECT_EQ(defaults_file_load(kPath), -1);
  EXPECT_NE(err.text().find(": defaults file /tmp/defaults: No such file or directory; not read\n"),
            std::string::npos)
      << err.text();
  EXPECT_FALSE(defaults_file_gave("VOK_SVR"));
}

// The file holds the key and the server of a root start: one that another
// user owns, or that group or others may write, is not read at all, and
// the refusal names its owner and mode.
TEST_F(DefaultsFile, FileAnotherUserCanWriteIsRefused) {
  struct Trust {
    uid_t owner;
    mode_t mode;
    bool read;
  };
  const Trust cases[] = {{0, 0600, true},  {0, 0644, true},      {geteuid(), 0400, true},
                         {0, 0620, false}, {0, 0602, false},     {65534, 0600, false},
                         {65534, 0666, false}};
  for (const Trust &c : cases) {
    unsetenv("VOK_SVR");
    write_defaults("VOK_SVR=sim.example:56011\n");
    ASSERT_EQ(chown(kPath, c.owner, 0), 0);
    ASSERT_EQ(chmod(kPath, c.mode), 0);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", (unsigned)c.mode);
    SCOPED_TRACE(std::string("uid ") + std::to_string(c.owner) + " mode " + mode);
    StderrCapture err;
    int taken = defaults_file_load(kPath);
    if (c.read) {
      EXPECT_EQ(taken, 1);
      EXPECT_NE(getenv("VOK_SVR"), nullptr);
      EXPECT_EQ(err.text(), "");
    } else {
      EXPECT_EQ(taken, DEFAULTS_FILE_REFUSED);
      EXPECT_EQ(getenv("VOK_SVR"), nullptr);
      EXPECT_NE(err.text().find(": defaults file /tmp/defaults belongs to uid " +
                                std::to_string(c.owner) + " and has mode " + mode +
                                ": it is read only when it belongs to root or to uid " +
                                std::to_string(geteuid()) +
                                " and no group or other user may write it; refused\n"),
                std::string::npos)
          << err.text();
    }
  }
}

// The init script's VOK_MODULE_USER, looked up for --check: the value its
// shell would give (the last assignment), nothing taken into the
// environment, nothing logged; not from a file that is not trusted.
TEST_F(DefaultsFile, ValueOfOneNameIsLookedUpAlone) {
  struct Lookup {
    const char *text;
    mode_t mode;
    int result;
    const char *value;
  };
  const std::string long_line = "VOK_MODULE_USER=" + std::string(600, 'x') + "\n";
  const Lookup cases[] = {
      {"VOK_MODULE_USER=root\n", 0600, 1, "root"},
      {"# VOK_MODULE_USER=commented\nexport VOK_MODULE_USER='_vok'  # quoted\n", 0600, 1, "_vok"},
      {"VOK_MODULE_USER=first\nVOK_SVR=x\nVOK_MODULE_USER=last\n", 0600, 1, "last"},
      {"VOK_MODULE_USERS=other\nXVOK_MODULE_USER=other\n", 0600, 0, ""},
      {"VOK_MODULE_USER=$(id)\n", 0600, 0, ""},
      {long_line.c_str(), 0600, 0, ""},
      {"VOK_MODULE_USER=root\n", 0666, -1, ""},
  };
  for (const Lookup &c : cases) {
    SCOPED_TRACE(c.text);
    write_defaults(c.text);
    ASSERT_EQ(chown(kPath, 0, 0), 0);
    ASSERT_EQ(chmod(kPath, c.mode), 0);
    char value[64] = "";
    StderrCapture err;
    EXPECT_EQ(defaults_file_value(kPath, "VOK_MODULE_USER", value, sizeof value), c.result);
    EXPECT_STREQ(value, c.value);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(getenv("VOK_MODULE_USER"), nullptr);
    EXPECT_EQ(getenv("VOK_SVR"), nullptr);
  }
  unlink(kPath);
  char value[64] = "";
  EXPECT_EQ(defaults_file_value(kPath, "VOK_MODULE_USER", value, sizeof value), -1);
}

}  // namespace

// A private /tmp for the file.
TEST_NS_MAIN(test_ns::private_tmp, "a private mount namespace")
