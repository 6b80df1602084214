// Pure text handling of the channel: trimming of telephony lines, the
// hexadecimal "+SIMDATA" text and the hosts-file lookup.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/callback.h"
#include "app/cli.h"
#include "app/server_lookup.h"
#include "app/uart.h"
#include "lib/util/datalist.h"
#include "lib/util/queue.h"
#include "tests/unit/log_capture.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(Chop, TrimsBothEnds) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"MBUSY", "MBUSY"},     {"  MBUSY\r", "MBUSY"}, {"\t\v\f MUP \n", "MUP"},
      {"", ""},               {"   ", ""},            {"a b", "a b"},
      {"\r\n", ""},           {"x\r\r", "x"},
  };
  for (const Case &c : cases) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_STREQ(chop(buf), c.out) << '"' << c.in << '"';
  }
}

TEST(SimHex, DecodesPairsOddTailAndNonHex) {
  struct Case {
    const char *text;
    Bytes bytes;
  } cases[] = {
      {"a0a40000027f20", {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x20}},
      {"abc", {0xAB, 0x0C}},
      {"", {}},
      {"A0", {0xA0}},
      {"zz", {0x00}},
      {"a0g1", {0xA0, 0x00}},  // g ends the number before any digit
      {"1g", {0x01}},          // ... or after one
      {"f", {0x0F}},
  };
  for (const Case &c : cases) {
    unsigned char out[256];
    int n = decode_sim_hex(c.text, out, 256);
    EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.text;
  }
}

TEST(SimHex, StopsAt256Bytes) {
  std::string text(600, 'e');
  unsigned char out[256];
  EXPECT_EQ(decode_sim_hex(text.c_str(), out, 256), 256);
  EXPECT_EQ(out[255], 0xEE);
}

// Each pair is read as strtoul() reads "0x" and the pair, for every pair
// of characters (and every odd last one).
TEST(SimHex, EveryPairReadsAsStrtoulReadsIt) {
  for (int a = 1; a < 256; a++)
    for (int b = 0; b < 256; b++) {
      char text[3] = {(char)a, (char)b, 0};
      char pair[5] = {'0', 'x', (char)a, (char)b, 0};
      unsigned char out[2] = {0x55, 0x55};
      ASSERT_EQ(decode_sim_hex(text, out, 2), 1);
      ASSERT_EQ(out[0], (unsigned char)(strtoul(pair, nullptr, 0) & 0xff)) << a << " " << b;
    }
}

// What the "+SIMDATA" line's scanf pattern took, worked out the way it
// was: the reference for the line's field without a pattern.
int sim_data_by_scanf(const char *line, unsigned char *out, int max) {
  char text[CALLBACK_LINE_MAX + 2] = {};
  char pattern[32];
  snprintf(pattern, sizeof pattern, "+SIMDATA: \"%%%ds", (int)sizeof text - 1);
  if (sscanf(line, pattern, text) != 1) text[0] = 0;
  char *quote = strchr(text, '"');
  if (!quote) return -1;
  *quote = 0;
  return decode_sim_hex(text, out, max);
}

TEST(SimHex, RequestLineFieldAsTheScanfPatternTookIt) {
  std::vector<std::string> lines = {
      "+SIMDATA: \"a0a40000023f00\"",
      "+SIMDATA:\"a0a4\"",
      "+SIMDATA:   \"  a0a4\"",
      "+SIMDATA: \t\"a0a4\" trailing",
      "+SIMDATA: \"a0 a4\"",
      "+SIMDATA: \"a0a4",
      "+SIMDATA: \"\"",
      "+SIMDATA: \"",
      "+SIMDATA: ",
      "+SIMDATA",
      "+simdata: \"a0a4\"",
      "+SIMDATA \"a0a4\"",
      "+SIMDATA: a0a4\"",
      "+SIMDATA: \"a0\"a4\"",
      "+SIMDATA: \"zz1\"",
      "+SIMDATAX: \"a0\"",
      " +SIMDATA: \"a0\"",
      "+SIMDATA: \"" + std::string(CALLBACK_LINE_MAX - 12, 'e') + "\"",
      "+SIMDATA: \"" + std::string(CALLBACK_LINE_MAX + 1, 'e') + "\"",
      "+SIMDATA: \"" + std::string(CALLBACK_LINE_MAX, 'e') + "\"",
  };
  // And lines of random characters from the field's alphabet.
  const char alphabet[] = "+SIMDATA: \"\t0a9Fgz\r\v";
  unsigned seed = 1;
  for (int k = 0; k < 3000; k++) {
    std::string line = k % 2 ? "+SIMDATA:" : "";
    int len = (int)((seed = seed * 1103515245u + 12345u) >> 16) % 24;
    for (int i = 0; i < len; i++)
      line += alphabet[((seed = seed * 1103515245u + 12345u) >> 16) % (sizeof alphabet - 1)];
    lines.push_back(line);
  }
  for (const std::string &line : lines) {
    unsigned char want[CALLBACK_SIM_MAX], got[CALLBACK_SIM_MAX];
    int n = sim_data_by_scanf(line.c_str(), want, CALLBACK_SIM_MAX);
    ASSERT_EQ(sim_data_request(line.c_str(), got, CALLBACK_SIM_MAX), n) << '"' << line << '"';
    if (n > 0) {
      EXPECT_EQ(Bytes(got, got + n), Bytes(want, want + n)) << line;
    }
  }
}

class HostsFile : public ::testing::Test {
 protected:
  char dir_[64] = "/tmp/hosts_test_XXXXXX";
  std::string path_;
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    path_ = std::string(dir_) + "/hosts";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_);
  }
  void write(const std::string &text) {
    FILE *f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  // The address text found for name, or "-" when not found.
  std::string lookup(const char *name) {
    char out[46];
    memset(out, 'Z', sizeof out);
    if (local_hosts_file(path_.c_str(), name, out) != 0) return "-";
    return std::string(out, strnlen(out, sizeof out));
  }
};

TEST_F(HostsFile, FirstNameMatchesExactly) {
  write("127.0.0.1\tlocalhost\n"
        "10.1.2.3 simserver alias1 alias2\n"
        "10.9.9.9   SimServer\n");
  EXPECT_EQ(lookup("simserver"), "10.1.2.3");
  EXPECT_EQ(lookup("alias1"), "-");
  EXPECT_EQ(lookup("SimServer"), "10.9.9.9");
  EXPECT_EQ(lookup("simserve"), "-");
}

// From a "#" to the end of its line is a comment, wherever the "#" stands.
TEST_F(HostsFile, CommentsAreSkipped) {
  struct Case {
    const char *file;
    const char *name;
    const char *want;
  } cases[] = {
      {"#10.1.1.1 sim.test\n", "sim.test", "-"},
      {"# comment\n", "comment", "-"},
      {"   # 10.1.1.1 sim.test\n10.2.2.2 sim.test\n", "sim.test", "10.2.2.2"},
      {"10.1.1.1 sim.test # the SIM server\n", "sim.test", "10.1.1.1"},
      {"10.1.1.1 #sim.test\n", "sim.test", "-"},
      {"10.1.1.1 sim.test#old\n", "sim.test", "10.1.1.1"},
      {"10.1.1.1#x sim.test\n", "sim.test", "-"},
      {"#\n10.3.3.3 sim.test", "sim.test", "10.3.3.3"},  // no line feed at the end
  };
  for (const Case &k : cases) {
    write(k.file);
    EXPECT_EQ(lookup(k.name), k.want) << k.file;
  }
}

TEST_F(HostsFile, LongLinesAreReadWholeAndLongWordsSkipped) {
  std::string addr45(45, '1');
  std::string addr46(46, '2');
  std::string name95(95, 'n');
  std::string name96(96, 'm');
  std::string long_comment = "# " + std::string(5000, 'c') + " 9.9.9.9 tail\n";
  write(addr45 + " a45\n" +
        addr46 + " a46\n" +
        "1.1.1.1 " + name95 + "\n" +
        "2.2.2.2 " + name96 + "\n" +
        // One line, however long: its tail is no entry of its own.
        std::string(127, 'p') + " 9.9.9.9 tail\n" +
        long_comment +
        "3.3.3.3 " + std::string(119, 'q') + " split\n" +
        "4.4.4.4 after " + std::string(3000, 'z') + "\n");
  EXPECT_EQ(lookup("a45"), addr45);
  EXPECT_EQ(lookup("a46"), "-");
  EXPECT_EQ(lookup(name95.c_str()), "1.1.1.1");
  EXPECT_EQ(lookup(name96.c_str()), "-");
  EXPECT_EQ(lookup(name96.substr(0, 95).c_str()), "-");  // never a cut match
  EXPECT_EQ(lookup("tail"), "-");
  EXPECT_EQ(lookup("split"), "-");  // an alias, not the first name
  EXPECT_EQ(lookup("after"), "4.4.4.4");
}

// On a root without the file, the line says which file is missing.
TEST_F(HostsFile, MissingFileIsNotFoundAndNamed) {
  char out[46];
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(local_hosts_file("/nonexistent/hosts", "x", out), -1);
  std::string text = cap.text();
  EXPECT_EQ(text.rfind("  SYSERROR: local_hosts_file(): server_lookup.cpp: ", 0), 0u) << text;
  std::string tail = ": /nonexistent/hosts: No such file or directory\n";
  ASSERT_GE(text.size(), tail.size()) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

}  // namespace
