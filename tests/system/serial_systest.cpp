// The serial link to the module, played by the master side of a
// pseudo-terminal bound at /dev/ttyS5 and up.
#include <stdint.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

Bytes b(std::initializer_list<uint8_t> v) { return Bytes(v); }

class SerialTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    serial = true;
  }
  // Sends an answer and reads n bytes from the module side.
  Bytes answer(int32_t seq, const Bytes &payload, size_t n, int timeout_ms,
               std::vector<int64_t> *stamps = nullptr) {
    to_line(1, server_datagram(T_SIMDATA, 101, seq, payload));
    return pty[0]->read_bytes(n, timeout_ms, stamps);
  }
};

TEST_F(SerialTest, PortSettingsRaw57600) {
  lines = 2;
  launch();
  for (int l = 1; l <= 2; l++) {
    struct termios t;
    ASSERT_TRUE(pty[l - 1]->termios_of(&t));
    EXPECT_EQ(t.c_cflag, (tcflag_t)(B57600 | CS8 | CREAD | CLOCAL)) << std::hex << t.c_cflag;
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B57600);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_NE(wait_log(": open /dev/ttyS" + std::to_string(l + 4) + "\n", ms(2000)), std::string::npos);
  }
}

TEST_F(SerialTest, FourSerialLinesByDefault) {
  lines = 4;
  prepare_settings();
  settings.erase("TELPORT");
  settings["RMSIM"] = "x";  // not a number: serial-link mode
  launch();
  for (int l = 1; l <= 4; l++) {
    EXPECT_NE(wait_log(": open /dev/ttyS" + std::to_string(l + 4) + "\n", ms(2000)), std::string::npos);
    Bytes req = {0xa0, (uint8_t)l};
    ASSERT_TRUE(pty[l - 1]->write_bytes(req));
    EXPECT_TRUE(wait_exact(l, expected_sim(l, 0, req), ms(1500))) << "line " << l;
  }
}

TEST_F(SerialTest, RequestGoesOutAfter10msOfSilence) {
  launch();
  drain();
  Bytes req = b({0xa0, 0xa4, 0x00, 0x00, 0x02, 0x3f, 0x00});
  int64_t sent = now_us();
  ASSERT_TRUE(pty[0]->write_bytes(req));
  auto d = wait_exact(1, expected_sim(1, 0, req), ms(2000));
  ASSERT_TRUE(d) << "want " << hex(expected_sim(1, 0, req));
  double delay = (d->t_us - sent) / 1000.0;
  EXPECT_GE(delay, 9.0) << "sent before 10 ms of silence";
  EXPECT_LE(delay, 10 + 60 * target().slack());
  auto copy = wait_exact(1, expected_sim(1, 0, req), ms(500));
  ASSERT_TRUE(copy);
  EXPECT_TRUE(is_copy_pair(*d, *copy));
}

TEST_F(SerialTest, LongStreamGoesOutIn256BytePieces) {
  launch();
  drain();
  Bytes req(300);
  for (size_t i = 0; i < req.size(); i++) req[i] = (uint8_t)(i * 7);
  ASSERT_TRUE(pty[0]->write_bytes(req));
  auto first = wait_exact(1, expected_sim(1, 0, Bytes(req.begin(), req.begin() + 256)), ms(2000));
  ASSERT_TRUE(first) << "no 256-byte piece";
  auto second = wait_exact(1, expected_sim(1, 1, Bytes(req.begin() + 256, req.end())), ms(2000));
  ASSERT_TRUE(second) << "no 44-byte rest";
  EXPECT_GE((second->t_us - first->t_us) / 1000.0, 9.0) << "rest went out before 10 ms of silence";
  // The second piece cancelled the pending copy of the first.
  expect_no_dgram(ms(200), [&](const Datagram &d) { return d.bytes == first->bytes; },
                  "copy of the first piece after the second");
}

TEST_F(SerialTest, RstAloneResetsAndWithMoreIsData) {
  launch();
  drain();
  ASSERT_TRUE(pty[0]->write_bytes(bytes_of("RST")));
  EXPECT_TRUE(wait_exact(1, expected(1, T_SIMRESET), ms(1500)));
  EXPECT_NE(wait_log(": id=1 RST received!\n", ms(500)), std::string::npos);
  expect_no_dgram(ms(200), any_from(1), "copy of the reset or data");
  ASSERT_TRUE(pty[0]->write_bytes(bytes_of("RSTX")));
  EXPECT_TRUE(wait_exact(1, expected_sim(1, 0, bytes_of("RSTX")), ms(1500)));
}

TEST_F(SerialTest, AnswerWrittenOneBytePerMillisecondInOrder) {
  launch();
  drain();
  Bytes payload(300);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(i * 3 + 1);
  // No 0xFF in the payload, so the PPS rewrite does not apply.
  for (auto &c : payload)
    if (c == 0xff) c = 0xfe;
  std::vector<int64_t> at;
  Bytes got = answer(1, payload, 300, ms(5000), &at);
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got, payload);
  double span = (at.back() - at.front()) / 1000.0;
  EXPECT_GE(span, 270.0) << "bytes came faster than one per millisecond";
  EXPECT_LE(span, 300 * (1.0 + 2 * target().slack()));
}

TEST_F(SerialTest, ThirtyTwoLinesWrittenAtOnceKeepOrderAndPace) {
  // One writer tick serves every line: all answers go out side by side, each
  // in its own order, none faster than a byte per millisecond.
  lines = 32;
  launch();
  drain();
  const size_t len = 300;
  std::vector<Bytes> payload(lines, Bytes(len));
  for (int l = 0; l < lines; l++)
    for (size_t i = 0; i < len; i++) payload[l][i] = (uint8_t)((i * 5 + l * 11) % 250);  // no 0xFF
  std::vector<int64_t> sent(lines);
  for (int l = 1; l <= lines; l++) {
    sent[l - 1] = now_us();
    to_line(l, server_datagram(T_SIMDATA, id(l), 7, payload[l - 1]));
  }
  std::vector<Pty *> ptys;
  for (auto &p : pty) ptys.push_back(p.get());
  std::vector<std::vector<int64_t>> at;
  std::vector<Bytes> got = read_all_bytes(ptys, len, ms(5000), &at);
  int64_t first_last = INT64_MAX;  // the earliest time a line had all its bytes
  int64_t last_first = 0;          // the latest time a line had its first byte
  for (int l = 0; l < lines; l++) {
    ASSERT_EQ(got[l].size(), len) << "line " << l + 1;
    EXPECT_EQ(got[l], payload[l]) << "line " << l + 1 << ": bytes lost, mixed or out of order";
    // Byte j is written at the earliest j - 1 ms after its line joined the
    // tick (the first tick may come at once), and read no earlier than
    // written: a bound that the reader's own lateness cannot break.
    for (size_t j = 1; j < len; j += 37)
      EXPECT_GE(at[l][j] - sent[l], ((int64_t)j - 1) * 1000) << "line " << l + 1 << " byte " << j;
    EXPECT_GE(at[l][len - 1] - sent[l], ((int64_t)len - 2) * 1000) << "line " << l + 1 << " too fast";
    EXPECT_LE((at[l][len - 1] - sent[l]) / 1000.0, len * (1.0 + 2 * target().slack()))
        << "line " << l + 1 << " too slow";
    first_last = std::min(first_last, at[l][len - 1]);
    last_first = std::max(last_first, at[l][0]);
  }
  EXPECT_LT(last_first, first_last) << "lines were served one after another, not side by side";
  expect_no_dgram(0, any_from(1), "for the answers");
}

// The card's PPS response to the module's PPS request is rewritten to the
// default rate; every other answer reaches the module as the card sent it,
// however its bytes look.
TEST_F(SerialTest, PpsResponseRewrittenOtherAnswersByteForByte) {
  launch();
  drain();
  // PPS1 0x11, and the check byte that makes the exclusive-or of PPSS,
  // PPS0, PPS1 and PCK zero.
  const uint8_t pck = 0xff ^ 0x10 ^ 0x11;
  const Bytes pps = b({0xff, 0x10, 0x94, 0x7b});
  const Bytes rst = bytes_of("RST");
  struct {
    const char *what;
    std::vector<Bytes> module_sends;  // each a request, or "RST"
    Bytes answer, module_reads;
  } cases[] = {
      {"PPS response", {pps}, pps, b({0xff, 0x10, 0x11, pck})},
      {"PPS response without PPS1", {pps}, b({0xff, 0x11, 0x94, 0x7b}), b({0xff, 0x11, 0x94, 0x7b})},
      {"READ BINARY", {b({0xa0, 0xb0, 0x00, 0x00, 0x08})},
       b({0xb0, 0x31, 0xff, 0x10, 0x01, 0x02, 0xff, 0x10, 0x96, 0x00, 0x90, 0x00}),
       b({0xb0, 0x31, 0xff, 0x10, 0x01, 0x02, 0xff, 0x10, 0x96, 0x00, 0x90, 0x00})},
      {"record of padding", {b({0xa0, 0xb2, 0x01, 0x04, 0x04})}, b({0xff, 0x10, 0x94, 0x7b, 0x90, 0x00}),
       b({0xff, 0x10, 0x94, 0x7b, 0x90, 0x00})},
      {"after a PPS request and a reset", {pps, rst}, pps, pps},
      {"a later PPS exchange", {pps}, pps, b({0xff, 0x10, 0x11, pck})},
  };
  int32_t seq = 0, answer_seq = 10;
  for (auto &c : cases) {
    for (const Bytes &m : c.module_sends) {
      ASSERT_TRUE(pty[0]->write_bytes(m));
      const Bytes want = m == rst ? expected(1, T_SIMRESET) : expected_sim(1, seq++, m);
      ASSERT_TRUE(wait_exact(1, want, ms(1500))) << c.what << ": request " << hex(m);
    }
    Bytes got = answer(answer_seq++, c.answer, c.module_reads.size(), ms(2000));
    EXPECT_EQ(hex(got), hex(c.module_reads)) << c.what;
    drain(30);
  }
}

TEST_F(SerialTest, ModuleQueueHolds512Bytes) {
  launch();
  drain();
  Bytes payload(600);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(i % 251);
  Bytes got = answer(1, payload, 600, ms(1500));
  ASSERT_EQ(got.size(), 512u);
  EXPECT_EQ(got, Bytes(payload.begin(), payload.begin() + 512));
}

TEST_F(SerialTest, ControlWordsGoStraightToThePort) {
  launch();
  drain();
  ASSERT_TRUE(tel_send(1, "MCUE\n"));
  Bytes got = pty[0]->read_bytes(4, ms(1000));
  EXPECT_EQ(std::string(got.begin(), got.end()), "MCUE");
  ASSERT_TRUE(tel_send(1, "MCUD\n"));
  got = pty[0]->read_bytes(8, ms(1000));
  EXPECT_EQ(std::string(got.begin(), got.end()), "MCUDMCUD");
  EXPECT_TRUE(pty[0]->read_bytes(1, 100).empty()) << "more than the words";
  expect_no_dgram(0, any_from(1), "for a control word");
}

TEST_F(SerialTest, IdleWriterDoesNotWakeUp) {
  lines = 4;
  launch();
  drain();
  // The writers have had work once (an answer on every line); once each
  // module has its bytes the queue is empty, so two seconds are watched from
  // here on.  The 2000 ms records of the answers' sequence numbers end within
  // the window: a handful of wake-ups, far below what a running writer makes.
  for (int l = 1; l <= 4; l++) {
    to_line(l, server_datagram(T_SIMDATA, 100 + l, 1, b({0x90, 0x00})));
    Bytes got = pty[l - 1]->read_bytes(2, ms(1000));
    ASSERT_EQ(hex(got), "90 00") << "line " << l;
  }
  long w0 = svc.wakeups();
  double c0 = svc.cpu_ms();
  int64_t t0 = now_ms();
  usleep(2000 * 1000);
  long w1 = svc.wakeups();
  double c1 = svc.cpu_ms();
  double secs = (now_ms() - t0) / 1000.0;
  ASSERT_GE(w0, 0);
  // A 1 ms writer that kept running would wake up about 1000 times a second.
  EXPECT_LT((w1 - w0) / secs, 20.0) << "wake-ups per second while idle";
  EXPECT_LT((c1 - c0) / secs, 10.0 * target().slack()) << "CPU ms per second while idle";
  // And the writer still works after idling.
  Bytes got = answer(2, b({0x6f, 0x00}), 2, ms(1000));
  EXPECT_EQ(hex(got), "6f 00");
}

TEST_F(SerialTest, PortThatCannotBeOpenedLeavesLineMode) {
  lines = 2;
  no_pty = {2};
  unbind("/dev/ttyS6");
  unlink("/dev/ttyS6");
  launch();
  // Both on standard error as it always was and as one log line that says
  // what the line does instead.
  EXPECT_NE(wait_log("open /dev/ttySx: No such file or directory\n", ms(2000)), std::string::npos)
      << svc.err();
  EXPECT_NE(wait_log("  channel_create(): channels.cpp: ", ms(2000)), std::string::npos);
  EXPECT_EQ(svc.count_err(": line 2: serial port /dev/ttyS6 cannot be opened: No such file or "
                          "directory; the line runs in line mode instead (SIM data as text lines "
                          "from the telephony process)\n"),
            1u)
      << svc.err();
  drain();
  ASSERT_TRUE(tel_send(2, "+SIMDATA: \"a0b0\"\n"));
  EXPECT_TRUE(wait_exact(2, expected_sim(2, 0, b({0xa0, 0xb0})), ms(1500)));
  to_line(2, server_datagram(T_SIMDATA, 102, 3, b({0x90, 0x00})));
  EXPECT_TRUE(wait_tel(2, "AT+SIMDATA=\"9000\"\n", ms(1000)));
  // Line 1 keeps its serial link.
  ASSERT_TRUE(pty[0]->write_bytes(b({0x01, 0x02})));
  EXPECT_TRUE(wait_exact(1, expected_sim(1, 0, b({0x01, 0x02})), ms(1500)));
}

TEST_F(SerialTest, HungUpPortIsRetriedAndWorksAgain) {
  launch();
  drain();
  size_t mark = svc.err_size();
  pty[0]->hang_up();
  // The error is logged, then the port is left alone for a while: no
  // flood of log lines, no busy loop.
  ASSERT_NE(wait_log("ttyS5", ms(3000), mark), std::string::npos) << "hang-up not logged";
  long w0 = svc.wakeups();
  size_t lines0 = svc.count_err("\n");
  usleep(1000 * 1000);
  long w1 = svc.wakeups();
  EXPECT_LT(w1 - w0, 200) << "busy while the port is gone";
  EXPECT_LT(svc.count_err("\n") - lines0, 20u) << "log flood while the port is gone";
  // A new device at the same path: the channel finds it again.
  ASSERT_TRUE(pty[0]->open("/dev/ttyS5"));
  Bytes req = b({0xa0, 0xf2, 0x00, 0x00, 0x16});
  std::optional<Datagram> d;
  int64_t end = now_ms() + ms(30000);
  // Bytes written while the port is being opened again may be flushed
  // in part; a whole request must come through once it is open.
  auto whole = [&](const Datagram &g) {
    return of_type(1, T_SIMDATA)(g) && Bytes(g.bytes.begin() + 32, g.bytes.end()) == req;
  };
  while (!d && now_ms() < end) {
    ASSERT_TRUE(pty[0]->write_bytes(req));
    d = wait_dgram(whole, 500);
  }
  ASSERT_TRUE(d) << "the line never came back";
  int32_t seq = (int32_t)get_le32(d->bytes, 12);
  EXPECT_EQ(d->bytes, expected_sim(1, seq, req)) << "digest of the request";
  struct termios t;
  ASSERT_TRUE(pty[0]->termios_of(&t));
  EXPECT_EQ(t.c_cflag, (tcflag_t)(B57600 | CS8 | CREAD | CLOCAL)) << "settings not applied again";
  // Answers reach the new port too (after what the fresh terminal echoed
  // before it was made raw).
  pty[0]->read_bytes(4096, 100);
  Bytes got = answer(50, b({0x61, 0x05}), 2, ms(1000));
  EXPECT_EQ(hex(got), "61 05");
}

}  // namespace
