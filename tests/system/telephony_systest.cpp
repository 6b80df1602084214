// Lines from the telephony process and what each makes the channel send.
#include <algorithm>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

// Plays the telephony process towards a running service and checks the datagrams, telephony lines
// and log lines that result. In each test launch() and drain() come before the first line is sent,
// so that the checks look at what that line caused. A positive check waits for one exact datagram,
// and often for its copy. A negative check watches a quiet window, and several tests then send a
// line that must work, which shows that the channel still listens. The tables feed parameterised
// tests, one case per row.
Bytes b(std::initializer_list<uint8_t> v) { return Bytes(v); }

struct StateCase {
  const char *name;
  const char *text;
  int type;  // state report sent, with its copy
};

class StateLineTest : public ServiceTest, public ::testing::WithParamInterface<StateCase> {};

// The same bytes are awaited twice, so the copy must equal the report in full. The quiet window at
// the end then catches a third datagram.
TEST_P(StateLineTest, SendsStateReportWithCopy) {
  launch();
  drain();
  ASSERT_TRUE(tel_send(1, GetParam().text));
  Bytes want = expected(1, (uint16_t)GetParam().type);
  auto first = wait_exact(1, want, ms(1500));
  ASSERT_TRUE(first) << "no state " << GetParam().type;
  auto copy = wait_exact(1, want, ms(1000));
  ASSERT_TRUE(copy);
  EXPECT_TRUE(is_copy_pair(*first, *copy));
  expect_no_dgram(ms(200), any_from(1), "besides the report");
}

// The name column becomes the end of the test name, so it must be unique and hold only letters,
// digits or underscores. The last three rows show that blanks around the word are dropped, that
// the end of the datagram also ends a line, and that the word is matched as a prefix: "MBUSYXYZ"
// still reports 21.
INSTANTIATE_TEST_SUITE_P(
    Table, StateLineTest,
    ::testing::Values(StateCase{"Busy", "MBUSY\n", 21}, StateCase{"Idle", "MIDLE\n", 20},
                      StateCase{"Login", "MLOGIN\n", 31}, StateCase{"Logout", "MLOGOUT\n", 30},
                      StateCase{"Trimmed", " \t MLOGIN \r\n", 31},
                      StateCase{"NoLineFeed", "MBUSY", 21},
                      StateCase{"PrefixOnly", "MBUSYXYZ\n", 21}),
    [](const auto &info) { return std::string(info.param.name); });

class TelephonyTest : public ServiceTest {};

// Busy and idle alternate, so a report left over from the round before can't be taken for one of
// this round.
TEST_F(TelephonyTest, CopiesFollow20msLaterOnMedian) {
  launch();
  drain();
  std::vector<double> gaps;
  for (int i = 0; i < 12; i++) {
    uint16_t type = i % 2 ? T_IDLE : T_BUSY;
    ASSERT_TRUE(tel_send(1, i % 2 ? "MIDLE\n" : "MBUSY\n"));
    auto a = wait_exact(1, expected(1, type), ms(1000));
    auto c = wait_exact(1, expected(1, type), ms(1000));
    ASSERT_TRUE(a && c);
    gaps.push_back((c->t_us - a->t_us) / 1000.0);
  }
  std::sort(gaps.begin(), gaps.end());
  // With 12 gaps this is the element at index 6, the upper of the two middle ones. A few rounds
  // delayed by a loaded machine don't move it much, where a mean or a maximum would shift.
  double median = gaps[gaps.size() / 2];
  EXPECT_GE(median, 19.0);
  EXPECT_LE(median, target().emulated() ? 30.0 : 23.0);
}

TEST_F(TelephonyTest, TwoLinesInOneDatagramInOrder) {
  launch();
  drain();
  ASSERT_TRUE(tel_send(1, "MBUSY\nMIDLE\n"));
  auto busy = wait_dgram(of_type(1, T_BUSY), ms(1500));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->bytes, expected(1, T_BUSY));
  // The first state datagram after it is the idle report, before any copy.
  auto next = server.recv(ms(1000));
  // server.recv() takes whatever arrives next instead of picking a type, so a busy copy overtaking
  // the idle report fails the comparison below.
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bytes, expected(1, T_IDLE)) << describe(next->bytes);
}

TEST_F(TelephonyTest, IgnoredLines) {
  launch();
  drain();
  // These include near misses: "MSTAT" and "GEX" are each one letter short of a word used
  // elsewhere in these tests, and "mbusy" differs only in case. One window covers all six.
  for (const char *t : {"mbusy\n", "\n", "   \n", "HELLO\n", "MSTAT\n", "GEX\n"})
    ASSERT_TRUE(tel_send(1, t));
  expect_no_dgram(ms(500), any_from(1), "for an ignored line");
}

TEST_F(TelephonyTest, DownStopsStateReportsButNotCallTimeOrSimData) {
  launch();
  drain();
  ASSERT_TRUE(tel_send(1, "MDOWN\n"));
  ASSERT_TRUE(tel_send(1, "MBUSY\n"));
  ASSERT_TRUE(tel_send(1, "MLOGIN\n"));
  // This one window covers all three lines above, the busy and login reports included.
  expect_no_dgram(ms(400), any_from(1), "state report while down");
  ASSERT_TRUE(tel_send(1, "GEXP5\n"));
  // The number 5 travels as four bytes, lowest first.
  EXPECT_TRUE(wait_exact(1, expected(1, T_CALLTIME, b({5, 0, 0, 0})), ms(1000)));
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0\"\n"));
  EXPECT_TRUE(wait_exact(1, expected_sim(1, 0, b({0xa0})), ms(1000)));
  // A SIM-change command runs a keep-alive: while down nothing goes out,
  // but MSTATE still goes to the telephony process.
  drain(100);
  // Taken before the command is sent, so that the log search below can't match an earlier
  // keep-alive line.
  size_t mark = svc.err_size();
  to_line(1, server_datagram(T_SIMCHANGE));
  EXPECT_TRUE(wait_tel(1, "MSTATE\n", ms(1000)));
  EXPECT_NE(wait_log(": cli101 down=1\n", ms(500), mark), std::string::npos);
  expect_no_dgram(ms(300), [](const Datagram &d) {
    // SIM data is let through because the request sent above has had no answer and may still be
    // repeated, which being down doesn't stop.
    return d.from_port == 50001 && get_le16(d.bytes, 8) != T_SIMDATA;
  }, "keep-alive or report while down");
  // "MUP" without a line feed ends it.
  ASSERT_TRUE(tel_send(1, "MUP"));
  ASSERT_TRUE(tel_send(1, "MBUSY\n"));
  EXPECT_TRUE(wait_exact(1, expected(1, T_BUSY), ms(1000)));
}

struct CallTimeCase {
  const char *name;
  const char *text;
  uint32_t value;
};

class CallTimeTest : public ServiceTest, public ::testing::WithParamInterface<CallTimeCase> {};

TEST_P(CallTimeTest, ReportsNumberAsFourBytes) {
  launch();
  drain();
  ASSERT_TRUE(tel_send(1, GetParam().text));
  uint32_t v = GetParam().value;
  // Shifts give the low byte first whatever the host's byte order: 123 becomes 7b 00 00 00 and
  // 4294967295 becomes four ff bytes.
  Bytes payload = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  Bytes want = expected(1, T_CALLTIME, payload);
  // Four of the 36 bytes are the number, which leaves 32 for the rest of the datagram.
  ASSERT_EQ(want.size(), 36u);
  auto first = wait_exact(1, want, ms(1500));
  ASSERT_TRUE(first) << hex(want);
  auto copy = wait_exact(1, want, ms(1000));
  ASSERT_TRUE(copy);
  EXPECT_TRUE(is_copy_pair(*first, *copy));
}

// The prefix selects the base: "0x10" is 16, "010" is octal 8 and "123" is decimal. Text that is
// no number is still reported, as 0, and the largest row needs the full unsigned 32-bit range.
INSTANTIATE_TEST_SUITE_P(
    Table, CallTimeTest,
    ::testing::Values(CallTimeCase{"Hex", "GEXP0x10\n", 16}, CallTimeCase{"Decimal", "GEXP123\n", 123},
                      CallTimeCase{"Octal", "GEXP010\n", 8}, CallTimeCase{"NotANumber", "GEXPabc\n", 0},
                      CallTimeCase{"Large", "GEXP4294967295\n", 4294967295u}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TelephonyTest, SimResetSendsOneDatagramAndEndsRequest) {
  launch();
  drain();
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0a4\"\n"));
  // The request is left unanswered on purpose, so that the reset has something pending to end.
  ASSERT_TRUE(wait_exact(1, expected_sim(1, 0, b({0xa0, 0xa4})), ms(1000)));
  ASSERT_TRUE(tel_send(1, "+SIMRESET\n"));
  auto rst = wait_exact(1, expected(1, T_SIMRESET), ms(1000));
  ASSERT_TRUE(rst);
  EXPECT_NE(wait_log(": cli101 sending simReset\n", ms(500)), std::string::npos);
  // No copy of the reset, and the pending request is neither copied (if
  // its copy was still due) nor resent.
  expect_no_dgram(ms(900), [](const Datagram &d) {
    // Any further reset counts as a failure, but SIM data counts only when its 32-bit value at
    // offset 12 isn't zero.
    return d.from_port == 50001 && (get_le16(d.bytes, 8) == T_SIMRESET ||
                                    (get_le16(d.bytes, 8) == T_SIMDATA && get_le32(d.bytes, 12) != 0));
  }, "copy of the reset or resend");
  // Lower case works too.
  ASSERT_TRUE(tel_send(1, "+simreset\n"));
  // No request is pending this time, so the reset doesn't depend on one.
  EXPECT_TRUE(wait_exact(1, expected(1, T_SIMRESET), ms(1000)));
}

// The flag can't be derived from the payload: the "Empty" row has no bytes either, yet its line is
// accepted and sent.
struct SimLineCase {
  const char *name;
  const char *text;
  Bytes payload;
  bool ok;  // false: "cli101 error SIMDATA" and nothing sent
};

class SimLineTest : public ServiceTest, public ::testing::WithParamInterface<SimLineCase> {};

TEST_P(SimLineTest, DecodesOrRefuses) {
  launch();
  drain();
  const SimLineCase &c = GetParam();
  ASSERT_TRUE(tel_send(1, c.text));
  if (c.ok) {
    auto d = wait_exact(1, expected_sim(1, 0, c.payload), ms(1500));
    EXPECT_TRUE(d) << "want " << hex(expected_sim(1, 0, c.payload));
  } else {
    // Waiting for the log line first means that the line has been handled before the quiet window
    // starts.
    EXPECT_NE(wait_log(": cli101 error SIMDATA\n", ms(1500)), std::string::npos);
    expect_no_dgram(ms(300), of_type(1, T_SIMDATA), "for a refused line");
  }
}

// An odd last digit becomes a byte of its own value, so "abc" gives ab 0c, not ab c0. Hex digits
// may be in either case, but the command word may not, unlike that of the reset.
INSTANTIATE_TEST_SUITE_P(
    Table, SimLineTest,
    ::testing::Values(
        SimLineCase{"Example", "+SIMDATA: \"a0a40000027f20\"\n", {0xa0, 0xa4, 0, 0, 2, 0x7f, 0x20}, true},
        SimLineCase{"OddLength", "+SIMDATA: \"abc\"\n", {0xab, 0x0c}, true},
        SimLineCase{"UpperHex", "+SIMDATA: \"A0FF\"\n", {0xa0, 0xff}, true},
        SimLineCase{"NoBlank", "+SIMDATA:\"0102\"\n", {0x01, 0x02}, true},
        SimLineCase{"Empty", "+SIMDATA: \"\"\n", {}, true},
        SimLineCase{"CarriageReturn", "+SIMDATA: \"9000\"\r\n", {0x90, 0x00}, true},
        SimLineCase{"LowerCase", "+simdata: \"9000\"\n", {}, false},
        SimLineCase{"NoQuote", "+SIMDATA: 9000\n", {}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The longest request a line carries is 256 bytes: its line, with a
// carriage return, is 525 characters, and a longer line is cut.
TEST_F(TelephonyTest, RequestsUpTo256BytesInOneLine) {
  launch();
  drain();
  // A line is 11 characters up to the opening quote, two per byte and a closing quote. 256 bytes
  // with a carriage return make 11 + 512 + 1 + 1 = 525, which passes; 257 bytes make 11 + 514 + 1
  // = 526, which is cut.
  struct {
    int bytes;
    const char *end;
    bool passes;
  } cases[] = {{200, "\n", true}, {250, "\n", true}, {256, "\r\n", true}, {257, "\n", false}};
  int32_t seq = 0;
  for (auto &c : cases) {
    std::string h;
    Bytes want;
    for (int i = 0; i < c.bytes; i++) {
      char x[3];
      // Since 7 is odd, the first 256 values all differ, so a lost or moved byte changes the
      // result.
      snprintf(x, sizeof x, "%02x", (i * 7) & 0xff);
      h += x;
      want.push_back((uint8_t)((i * 7) & 0xff));
    }
    size_t log_from = svc.err_size();
    ASSERT_TRUE(tel_send(1, "+SIMDATA: \"" + h + "\"" + c.end));
    if (c.passes) {
      // The sequence number advances only for requests that go out, here 0, 1 and 2. The refused
      // case comes last.
      EXPECT_TRUE(wait_exact(1, expected_sim(1, seq++, want), ms(1500))) << c.bytes << " bytes";
      // The answer ends the request before the next case.
      to_line(1, server_datagram(T_SIMDATA, 101, 500 + seq, Bytes{0x90, 0x00}));
      // seq has already advanced, so the three answers carry the different numbers 501, 502 and
      // 503.
      EXPECT_TRUE(wait_tel(1, "AT+SIMDATA=\"9000\"\n", ms(1500)));
      drain();
      EXPECT_EQ(svc.err().find("  FAILED: ", log_from), std::string::npos) << c.bytes << " bytes";
    } else {
      EXPECT_NE(wait_log("  FAILED: ", ms(1500), log_from), std::string::npos) << "no cut logged";
      expect_no_dgram(ms(300), of_type(1, T_SIMDATA), "for a cut line");
    }
  }
}

TEST_F(TelephonyTest, LongestAnswerInOneLine) {
  launch();
  drain();
  // READ BINARY of 256 bytes: the data, SW1 and SW2.
  Bytes answer;
  std::string h;
  for (int i = 0; i < 258; i++) {
    // The values run down from ff to 00 and wrap, so the last two bytes are ff and fe.
    uint8_t v = (uint8_t)(255 - i);
    answer.push_back(v);
    char x[3];
    snprintf(x, sizeof x, "%02x", v);
    h += x;
  }
  to_line(1, server_datagram(T_SIMDATA, 101, 9, answer));
  EXPECT_TRUE(wait_tel(1, "AT+SIMDATA=\"" + h + "\"\n", ms(1500)));
}

TEST_F(TelephonyTest, OverlongLineLosesItsFirst526Characters) {
  launch();
  drain();
  // Exactly 526 characters go, and what is left is a whole "MBUSY" line. With 525 the M would be
  // lost too.
  ASSERT_TRUE(tel_send(1, std::string(526, 'A') + "MBUSY\n"));
  EXPECT_TRUE(wait_exact(1, expected(1, T_BUSY), ms(1500)));
  EXPECT_NE(wait_log("  FAILED: ", ms(2000)), std::string::npos) << "no failed step logged";
}

TEST_F(TelephonyTest, OnlyTheFirst1024BytesOfADatagramAreRead) {
  launch();
  drain();
  // "MIDLE" starts at offset 6 + 1100 = 1106, past the limit. The filler is empty lines, which
  // have no effect of their own.
  std::string d = "MBUSY\n" + std::string(1100, '\n') + "MIDLE\n";
  ASSERT_TRUE(tel_send(1, d));
  EXPECT_TRUE(wait_exact(1, expected(1, T_BUSY), ms(1500)));
  expect_no_dgram(ms(400), of_type(1, T_IDLE), "for a line beyond 1024 bytes");
}

TEST_F(TelephonyTest, LinesFromAnotherSocketAreDropped) {
  launch();
  drain();
  TelPeer stranger;
  ASSERT_TRUE(stranger.open(1, "/tmp/.intruder"));
  // Each of these lines would produce a datagram if it came from the expected socket.
  ASSERT_TRUE(stranger.send("MBUSY\n+SIMRESET\nGEXP9\n"));
  expect_no_dgram(ms(500), any_from(1), "for a stranger's line");
  ASSERT_TRUE(tel_send(1, "MIDLE\n"));
  EXPECT_TRUE(wait_exact(1, expected(1, T_IDLE), ms(1000)));
}

TEST_F(TelephonyTest, ControlWordsDoNothingInLineMode) {
  launch();
  drain();
  ASSERT_TRUE(tel_send(1, "MCUE\nMCUD\nREGSTART\n"));
  expect_no_dgram(ms(400), any_from(1), "for a control word");
  expect_no_tel(1, 0);
  ASSERT_TRUE(tel_send(1, "MIDLE\n"));
  EXPECT_TRUE(wait_exact(1, expected(1, T_IDLE), ms(1000)));
}

TEST_F(TelephonyTest, LinesGoOnlyToTheirOwnChannel) {
  // Has to be set before launch(), which starts the service with it.
  lines = 2;
  launch();
  drain();
  ASSERT_TRUE(tel_send(2, "MBUSY\n"));
  EXPECT_TRUE(wait_exact(2, expected(2, T_BUSY), ms(1000)));
  expect_no_dgram(ms(300), any_from(1), "from line 1");
}

}  // namespace
