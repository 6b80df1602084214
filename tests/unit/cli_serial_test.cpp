// The serial link of a channel against a pseudo-terminal bound onto
// "/dev/ttyS%d" in a private mount namespace (with a private /dev), with the
// SIM server and the telephony process as loopback stand-ins.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/callback.h"
#include "app/channels.h"
#include "app/cli.h"
#include "app/proto.h"
#include "app/uart.h"
#include "tests/unit/cli_test_support.h"
#include "tests/unit/ns_main.h"
#include "tests/unit/test_ns.h"

using namespace clitest;

namespace {

// A private /dev holding only what the tests need: the terminals' devpts,
// ptmx and null.
bool private_dev() {
  mkdir("/tmp/.devpts", 0700);
  if (mount("/dev/pts", "/tmp/.devpts", nullptr, MS_BIND, nullptr) != 0) return false;
  int null_fd = open("/tmp/.null", O_CREAT | O_WRONLY, 0600);
  close(null_fd);
  if (mount("/dev/null", "/tmp/.null", nullptr, MS_BIND, nullptr) != 0) return false;
  if (mount("none", "/dev", "tmpfs", 0, "size=1m") != 0) return false;
  mkdir("/dev/pts", 0755);
  if (mount("/tmp/.devpts", "/dev/pts", nullptr, MS_MOVE, nullptr) != 0) return false;
  null_fd = open("/dev/null", O_CREAT | O_WRONLY, 0666);
  close(null_fd);
  if (mount("/tmp/.null", "/dev/null", nullptr, MS_MOVE, nullptr) != 0) return false;
  return symlink("pts/ptmx", "/dev/ptmx") == 0;
}

// The module's end of a serial port: the master of a pseudo-terminal whose
// slave is bound onto "/dev/ttyS<port>".
class FakeModule {
 public:
  explicit FakeModule(int port) : path_("/dev/ttyS" + std::to_string(port)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    struct termios t;
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    int f = open(path_.c_str(), O_CREAT | O_WRONLY, 0600);
    close(f);
    umount2(path_.c_str(), MNT_DETACH);
    ok_ = mount(ptsname(master_), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~FakeModule() { hang_up(); }
  FakeModule(const FakeModule &) = delete;
  FakeModule &operator=(const FakeModule &) = delete;

  bool ok() const { return ok_; }
  void write_bytes(const Bytes &b) { ASSERT_EQ(write(master_, b.data(), b.size()), (ssize_t)b.size()); }
  void write_text(const char *t) { write_bytes(Bytes(t, t + strlen(t))); }
  Bytes take() {
    Bytes out;
    unsigned char buf[1024];
    for (;;) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // Unplugged: the port reports a hang-up from now on.
  void hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  std::string path_;
  int master_ = -1;
  bool ok_ = false;
};

// A channel in serial-link mode on line, port line + 4.
struct SerialChannel {
  FakeModule module;
  FakeServer server;
  FakeTelephony tel;
  struct uart *u = nullptr;
  struct cli *c = nullptr;
  std::vector<Bytes> got;

  explicit SerialChannel(int line) : module(line + 4), tel(line) {
    if (!module.ok()) return;
    u = uart_create(line + 4);
    if (!u) return;
    c = cli_create(u, TestSettings(server.text()), line);
    if (!c) uart_destroy(u);
    pump_for(60);
    server.take();
  }
  ~SerialChannel() { cli_destroy(c); }  // the serial link goes with it
  // SIM-data datagrams received by the server.
  bool wait_sim(size_t n, int ms = 3000) {
    return pump_until([&] {
      for (auto &d : server.take())
        if (type_of(d) == MSG_SIM_DATA) got.push_back(d);
      return got.size() >= n;
    }, ms);
  }
};

TEST(Serial, ModuleBytesGoToTheServerAfter10msOfSilence) {
  SerialChannel ch(1);
  ASSERT_NE(ch.c, nullptr);
  EXPECT_EQ(ch.c->uart, ch.u);
  EXPECT_EQ(ch.u->cli, ch.c);
  EXPECT_FALSE(timer_armed(ch.c->uart_write_timer));  // nothing to write yet
  long long t0 = now_ms();
  ch.module.write_bytes({0xA0, 0xA4, 0x00, 0x00, 0x02});
  ASSERT_TRUE(ch.wait_sim(2));  // the request and its copy
  EXPECT_GE(now_ms() - t0, 10);
  EXPECT_EQ(payload_of(ch.got[0]), (Bytes{0xA0, 0xA4, 0x00, 0x00, 0x02}));
  EXPECT_EQ(ch.got[0], ch.got[1]);
  EXPECT_EQ(ch.c->sim_request_len, 5);
  EXPECT_TRUE(timer_armed(ch.c->sim_timer));
  handle_sim_response(ch.c);
}

// On the hand-moved clock: the collected bytes go exactly when the module
// has been silent for 10 ms, and every new byte starts the 10 ms afresh.
TEST(Serial, RequestLeavesAtTheTenthMillisecondOfSilence) {
  SerialChannel ch(13);
  ASSERT_NE(ch.c, nullptr);
  ManualClock::install();
  auto sim_sent = [&] {
    for (auto &d : ch.server.take())  // loopback: a datagram sent is here already
      if (type_of(d) == MSG_SIM_DATA) return true;
    return false;
  };
  auto module_sends = [&](const Bytes &b, int held) {
    ch.module.write_bytes(b);
    // Read in at the clock's reading of now, in one read or several.
    return pump_until([&] { return ch.c->from_module_len == held; }, 3000);
  };
  ASSERT_TRUE(module_sends({0xA0, 0xA4}, 2));
  ManualClock::advance_ms(9);
  _app_schedule();
  EXPECT_FALSE(sim_sent()) << "sent after 9 ms of silence";
  ASSERT_TRUE(module_sends({0x00, 0x00, 0x02}, 5));  // 9 ms after the first bytes
  ManualClock::advance_ms(9);
  _app_schedule();
  EXPECT_FALSE(sim_sent()) << "the last byte did not start the 10 ms again";
  ManualClock::advance_ms(1);
  _app_schedule();
  EXPECT_TRUE(sim_sent()) << "not sent after 10 ms of silence";
  EXPECT_EQ(ch.c->from_module_len, 0);
  EXPECT_EQ(ch.c->sim_request_len, 5);
  ManualClock::uninstall();
  handle_sim_response(ch.c);
}

TEST(Serial, A300ByteBurstGoesAs256Then44) {
  SerialChannel ch(2);
  ASSERT_NE(ch.c, nullptr);
  Bytes burst(300);
  for (size_t i = 0; i < burst.size(); i++) burst[i] = (unsigned char)i;
  ch.module.write_bytes(burst);
  ASSERT_TRUE(ch.wait_sim(3));
  pump_for(60);
  // The copy of the first piece is cancelled by the second piece.
  std::vector<Bytes> payloads;
  for (auto &d : ch.got) payloads.push_back(payload_of(d));
  ASSERT_GE(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], Bytes(burst.begin(), burst.begin() + 256));
  EXPECT_EQ(payloads.back(), Bytes(burst.begin() + 256, burst.end()));
  handle_sim_response(ch.c);
}

TEST(Serial, RstAloneResetsTheSimSessionRstWithMoreIsData) {
  SerialChannel ch(3);
  ASSERT_NE(ch.c, nullptr);
  StderrCapture err;
  ch.module.write_text("RST");
  std::vector<Bytes> all;
  ASSERT_TRUE(pump_until([&] {
    for (auto &d : ch.server.take()) all.push_back(d);
    return !all.empty();
  }, 3000));
  EXPECT_EQ(type_of(all[0]), MSG_SIM_RESET);
  EXPECT_NE(err.take().find("handle_uart_callback(): uart.cpp: "), std::string::npos);
  ch.module.write_text("RSTX");
  ASSERT_TRUE(ch.wait_sim(1));
  EXPECT_EQ(payload_of(ch.got[0]), (Bytes{'R', 'S', 'T', 'X'}));
  handle_sim_response(ch.c);
}

TEST(Serial, AnswerReachesTheModuleOneBytePerMillisecondWithPpsRewritten) {
  SerialChannel ch(4);
  ASSERT_NE(ch.c, nullptr);
  Bytes answer = {0xFF, 0x10, 0x94, 0x7B};
  for (int i = 0; i < 296; i++) answer.push_back((unsigned char)(i % 200));
  // The answer follows the module's PPS request.
  ch.module.write_bytes({0xFF, 0x10, 0x94, 0x7B});
  ASSERT_TRUE(ch.wait_sim(1));
  long long t0 = now_ms();
  ch.server.send_to(ch.c->local_port, server_msg(MSG_SIM_DATA, 5, answer));
  Bytes seen;
  ASSERT_TRUE(pump_until([&] {
    Bytes b = ch.module.take();
    seen.insert(seen.end(), b.begin(), b.end());
    return seen.size() >= answer.size();
  }, 20000));
  long long elapsed = now_ms() - t0;
  Bytes expected = answer;
  expected[2] = 0x11;
  expected[3] = 0xFE;
  EXPECT_EQ(seen, expected);
  EXPECT_GE(elapsed, 299);  // never faster than a byte per millisecond
  // The writer goes idle once the queue is empty.
  EXPECT_EQ(QueueGetDataCount(&ch.c->to_module), 0);
  EXPECT_FALSE(timer_armed(ch.c->uart_write_timer));
  pump_for(20);
  EXPECT_TRUE(ch.module.take().empty());
  // ... and wakes for the next answer.
  ch.server.send_to(ch.c->local_port, server_msg(MSG_SIM_DATA, 6, {0x90, 0x00}));
  seen.clear();
  ASSERT_TRUE(pump_until([&] {
    Bytes b = ch.module.take();
    seen.insert(seen.end(), b.begin(), b.end());
    return seen.size() >= 2;
  }, 3000));
  EXPECT_EQ(seen, (Bytes{0x90, 0x00}));
}

// Reads what the module got until it holds n bytes in all (deadline ms).
bool module_has(SerialChannel &ch, Bytes &seen, size_t n, int ms = 3000) {
  return pump_until([&] {
    Bytes b = ch.module.take();
    seen.insert(seen.end(), b.begin(), b.end());
    return seen.size() >= n;
  }, ms);
}

Bytes answer_bytes(size_t n, int salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (unsigned char)((i * 3 + salt) % 250);  // no 0xFF
  return b;
}

// The hand-moved clock read as the loop reads it when its wait returns: the
// time a datagram handed over directly arrives at.
void clock_read_by_loop() {
  struct timeval tv;
  timer_now(&tv);
}

TEST(Serial, LinesShareOneWriterTickOneBytePerTickEach) {
  SerialChannel a(9), b(10);
  ASSERT_NE(a.c, nullptr);
  ASSERT_NE(b.c, nullptr);
  Bytes for_a = answer_bytes(40, 1), for_b = answer_bytes(40, 2);
  // From here on only the hand-moved clock lets the tick run.
  ManualClock::install();
  // Each answer finds its line's writer idle: its first byte goes at once.
  clock_read_by_loop();
  deliver_sim_data(a.c, for_a.data(), (int)for_a.size());
  ManualClock::advance_us(400);
  clock_read_by_loop();
  deliver_sim_data(b.c, for_b.data(), (int)for_b.size());
  Bytes seen_a, seen_b;
  ASSERT_TRUE(module_has(a, seen_a, 1));
  ASSERT_TRUE(module_has(b, seen_b, 1));
  // The second line joins the running tick: both wake at its next slot.
  EXPECT_TRUE(timer_armed(a.c->uart_write_timer));
  struct timeval ta, tb;
  ASSERT_TRUE(timer_expiry(a.c->uart_write_timer, &ta));
  ASSERT_TRUE(timer_expiry(b.c->uart_write_timer, &tb));
  EXPECT_EQ(tvcmp(ta, tb), 0) << "the lines wake at different times";
  size_t want_a = 1, want_b = 1;
  auto tick = [&](long us) {
    ManualClock::advance_us(us);
    _app_schedule();
    return module_has(a, seen_a, ++want_a) && module_has(b, seen_b, ++want_b);
  };
  // The first slot comes 0.6 ms after the second line's first byte: that
  // line waits for the next one, the first line writes.
  ManualClock::advance_us(600);
  _app_schedule();
  ASSERT_TRUE(module_has(a, seen_a, ++want_a));
  pump_for(5);
  EXPECT_EQ(b.module.take().size(), 0u) << "a second byte 0.6 ms after the first";
  for (int k = 0; k < 9; k++) ASSERT_TRUE(tick(1000)) << "tick " << k;
  // 0.7 ms late: the next tick keeps its slot 0.3 ms later.
  ASSERT_TRUE(tick(1700));
  ASSERT_TRUE(tick(300));
  // Five periods late: one byte per line, not five.
  ASSERT_TRUE(tick(5000));
  pump_for(20);  // the clock stands: nothing more
  Bytes more = a.module.take();
  EXPECT_TRUE(more.empty()) << more.size() << " bytes without a tick";
  EXPECT_EQ(seen_a.size(), want_a);
  EXPECT_EQ(QueueGetDataCount(&a.c->to_module), (int)(for_a.size() - want_a));
  ManualClock::uninstall();
  ASSERT_TRUE(module_has(a, seen_a, 40));
  ASSERT_TRUE(module_has(b, seen_b, 40));
  EXPECT_EQ(seen_a, for_a);
  EXPECT_EQ(seen_b, for_b);
  pump_for(5);
  EXPECT_FALSE(timer_armed(a.c->uart_write_timer));
  EXPECT_FALSE(timer_armed(b.c->uart_write_timer));
}

// An answer to an idle writer: its first byte in the answer's own cycle, the
// second a millisecond later; one that comes while the writer is busy, or
// less than a millisecond after its last byte, waits for the tick.
TEST(Serial, FirstByteOfAnAnswerGoesAtOnceWhenTheWriterIsIdle) {
  SerialChannel ch(13);
  ASSERT_NE(ch.c, nullptr);
  ManualClock::install();
  const Bytes answer = {0x61, 0x62, 0x63};
  clock_read_by_loop();
  deliver_sim_data(ch.c, answer.data(), (int)answer.size());
  Bytes seen;
  ASSERT_TRUE(module_has(ch, seen, 1));
  EXPECT_EQ(seen, (Bytes{0x61}));
  EXPECT_EQ(QueueGetDataCount(&ch.c->to_module), 2);
  ManualClock::advance_us(999);
  _app_schedule();
  pump_for(5);
  EXPECT_EQ(ch.module.take().size(), 0u) << "the second byte before its millisecond";
  ManualClock::advance_us(1);
  _app_schedule();
  ASSERT_TRUE(module_has(ch, seen, 2));
  // Still busy: a further answer queues behind, nothing at once.
  const Bytes more = {0x71, 0x72};
  deliver_sim_data(ch.c, more.data(), (int)more.size());
  pump_for(5);
  EXPECT_EQ(ch.module.take().size(), 0u);
  for (int k = 0; k < 3; k++) {
    ManualClock::advance_us(1000);
    _app_schedule();
  }
  ASSERT_TRUE(module_has(ch, seen, 5));
  EXPECT_EQ(seen, (Bytes{0x61, 0x62, 0x63, 0x71, 0x72}));
  EXPECT_FALSE(timer_armed(ch.c->uart_write_timer));
  // Idle again, but its last byte only 0.5 ms old: the next answer waits
  // for the tick too.
  ManualClock::advance_us(500);
  clock_read_by_loop();
  const Bytes late = {0x81};
  deliver_sim_data(ch.c, late.data(), (int)late.size());
  pump_for(5);
  EXPECT_EQ(ch.module.take().size(), 0u) << "a byte 1 ms after the last";
  ManualClock::uninstall();
  ASSERT_TRUE(module_has(ch, seen, 6));
  EXPECT_EQ(seen.back(), 0x81);
}

bool has(const std::vector<std::string> &names, const char *name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(Serial, RstEmptiesOnlyItsLinesQueueAndTakesItOffTheTick) {
  SerialChannel a(11), b(12);
  ASSERT_NE(a.c, nullptr);
  ASSERT_NE(b.c, nullptr);
  Bytes for_a = answer_bytes(300, 3), for_b = answer_bytes(300, 4);
  a.server.send_to(a.c->local_port, server_msg(MSG_SIM_DATA, 1, for_a));
  b.server.send_to(b.c->local_port, server_msg(MSG_SIM_DATA, 1, for_b));
  Bytes seen_a, seen_b;
  ASSERT_TRUE(module_has(a, seen_a, 20));
  // Bytes of a request being collected go with the reset.
  mQueueInput(a.c, (const unsigned char *)"\x01\x02", 2);
  a.module.write_text("RST");
  ASSERT_TRUE(pump_until([&] { return QueueGetDataCount(&a.c->to_module) == 0; }, 3000));
  EXPECT_EQ(a.c->from_module_len, 0);
  // The reset forgot the line's records too; the other line keeps writing
  // and keeps the record of its answer's sequence number.
  std::vector<std::string> left_a = channel_armed_timers(a.c), left_b = channel_armed_timers(b.c);
  EXPECT_FALSE(has(left_a, "uart_write"));
  EXPECT_EQ(a.c->seqs.count, 0);
  EXPECT_TRUE(has(left_b, "uart_write"));
  EXPECT_EQ(b.c->seqs.count, 1);
  ASSERT_TRUE(module_has(b, seen_b, 300, 5000));
  EXPECT_EQ(seen_b, for_b);
  Bytes rest = a.module.take();
  seen_a.insert(seen_a.end(), rest.begin(), rest.end());
  EXPECT_LT(seen_a.size(), 300u);
  EXPECT_EQ(seen_a, Bytes(for_a.begin(), for_a.begin() + (long)seen_a.size()));
}

TEST(Serial, ControlWordsGoStraightToThePort) {
  SerialChannel ch(5);
  ASSERT_NE(ch.c, nullptr);
  ch.c->pps_state = 1;
  ch.tel.send("MCUE\n");
  Bytes seen;
  ASSERT_TRUE(pump_until([&] {
    Bytes b = ch.module.take();
    seen.insert(seen.end(), b.begin(), b.end());
    return seen.size() >= 4;
  }, 3000));
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "MCUE");
  seen.clear();
  ch.tel.send("MCUD\n");
  ASSERT_TRUE(pump_until([&] {
    Bytes b = ch.module.take();
    seen.insert(seen.end(), b.begin(), b.end());
    return seen.size() >= 8;
  }, 3000));
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "MCUDMCUD");
  EXPECT_EQ(ch.c->pps_state, 1);  // not through the rewrite
}

TEST(Serial, UnpluggedPortIsClosedAndOpenedAgainLater) {
  SerialChannel ch(6);
  ASSERT_NE(ch.c, nullptr);
  int fd = ch.u->fd;
  StderrCapture err;
  ch.module.hang_up();
  ASSERT_TRUE(pump_until([&] { return ch.u->fd < 0; }, 3000));
  EXPECT_EQ(find_registered_sock(fd, ch.u, uart_callback), -1);
  EXPECT_TRUE(timer_armed(ch.u->retry_timer));
  // No spinning and no flood while the port is away.
  ch.u->retry_timer->period = 100;
  start_timer(ch.u->retry_timer, -1);
  pump_for(500);  // a few failed reopen attempts
  std::string log = err.take();
  EXPECT_EQ(count_of(log, "/dev/ttyS10: error condition, port closed"), 1) << log;
  EXPECT_LE(count_of(log, "dispatch_sock_events"), 2) << log;
  EXPECT_LT(ch.u->fd, 0);
  // Plugged in again: the port works without a restart.
  FakeModule again(10);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(pump_until([&] { return ch.u->fd >= 0; }, 3000));
  EXPECT_NE(find_registered_sock(ch.u->fd, ch.u, uart_callback), -1);
  EXPECT_NE(err.take().find("/dev/ttyS10 opened again"), std::string::npos);
  again.write_bytes({0xA0, 0xC0});
  ASSERT_TRUE(ch.wait_sim(1));
  EXPECT_EQ(payload_of(ch.got[0]), (Bytes{0xA0, 0xC0}));
  handle_sim_response(ch.c);
}

TEST(Serial, OverfullCollectionIsDropped) {
  struct cli c;
  memset(&c, 0, sizeof c);
  StderrCapture err;
  Bytes big(400, 1);
  EXPECT_EQ(mQueueInput(&c, big.data(), 1), -1);  // line mode: no collector
  EXPECT_EQ(c.from_module_len, 0);
  unsigned char collected[CLI_REQUEST_MAX] = {};
  c.from_module = collected;
  c.from_module_len = 200;
  EXPECT_EQ(mQueueInput(&c, big.data(), (int)big.size()), -1);
  EXPECT_EQ(c.from_module_len, 200);
  EXPECT_NE(err.take().find(": ooh my god!\n"), std::string::npos);
  EXPECT_EQ(mQueueInput(&c, big.data(), CLI_REQUEST_MAX - 200), CLI_REQUEST_MAX - 200);
  EXPECT_EQ(c.from_module_len, CLI_REQUEST_MAX);
}

TEST(Serial, ChannelWithoutItsPortRunsInLineMode) {
  FakeServer server;
  FakeTelephony tel(7);
  StderrCapture err;
  // No /dev/ttyS11: the line works in line mode.
  ASSERT_EQ(channel_create(TestSettings(server.text(), 0, "secret", 0), 7), 0);
  EXPECT_NE(err.take().find("open /dev/ttySx: No such file or directory\n"), std::string::npos);
  pump_for(60);
  server.take();
  server.send_to(50007, server_msg(MSG_SIM_DATA, 1, {0x90, 0x00}));
  std::vector<std::string> lines;
  EXPECT_TRUE(pump_until([&] {
    for (auto &l : tel.take()) lines.push_back(l);
    for (auto &l : lines)
      if (l == "AT+SIMDATA=\"9000\"\n") return true;
    return false;
  }, 3000));
}

TEST(Serial, ModeTwoOpensNoPort) {
  FakeModule module(12);
  ASSERT_TRUE(module.ok());
  FakeServer server;
  FakeTelephony tel(8);
  StderrCapture err;
  ASSERT_EQ(channel_create(TestSettings(server.text(), 0, "secret", 2), 8), 0);
  EXPECT_EQ(err.take().find("open /dev/ttyS12"), std::string::npos);
  pump_for(30);
}

}  // namespace

TEST_NS_MAIN([] { return enter_channel_namespaces() && private_dev(); },
             "private namespaces and serial devices")
