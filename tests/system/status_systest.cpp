// What the operator sees of a running service: the status socket (table
// and JSON, through vok-ctl and raw), the state-change lines, SIGUSR1, the
// time-stamped log and the system log (a stand-in socket at /dev/log in
// the test's private /dev).  The tests with port changes run the binary on
// a clock ten times faster, like the port-change tests.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

#ifndef VOK_TOOLS_DIR
#define VOK_TOOLS_DIR ""
#endif

const char kStatusPath[] = "/run/vok_module/status";
// line id mode server local session since last req ans resend gaveup dups
// badsrc badmagic ports rtt-med rtt-p99 rtt-max gsm restarts to-mod from-mod
// sig-ok sig-bad unasked held refused limited
constexpr size_t kColumns = 29;

// A client of the status socket that may stop anywhere on its way.
class StatusClient {
 public:
  ~StatusClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connect_to(const std::string &path = kStatusPath) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return fd_ >= 0 && connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
  }
  bool send_text(const std::string &s) { return write(fd_, s.data(), s.size()) == (ssize_t)s.size(); }
  // Everything until the service closes, or what came by the deadline;
  // *closed tells which.
  std::string read_all(int timeout_ms, bool *closed = nullptr) {
    std::string out;
    int64_t end = now_ms() + timeout_ms;
    if (closed) *closed = false;
    for (;;) {
      int left = (int)(end - now_ms());
      if (left < 0) return out;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return out;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, n);
    }
  }

 private:
  int fd_ = -1;
};

std::string ask(const std::string &request, const std::string &path = kStatusPath) {
  StatusClient c;
  if (!c.connect_to(path) || !c.send_text(request)) return "";
  bool closed = false;
  std::string r = c.read_all(3000, &closed);
  return closed ? r : "(not closed) " + r;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The table row of a line, split into its columns (empty when missing).
std::vector<std::string> row_of(const std::string &table, int line) {
  for (auto &l : lines_of(table)) {
    auto w = words_of(l);
    if (!w.empty() && w[0] == std::to_string(line)) return w;
  }
  return {};
}

// The JSON report flattened by Python's own parser into "line.key" ->
// value, so that the test also checks that the report is valid JSON.
std::map<std::string, std::string> json_fields(const std::string &json, std::string *why) {
  std::map<std::string, std::string> out;
  if (!write_text_file("/tmp/status.json", json)) {
    *why = "cannot write /tmp/status.json";
    return out;
  }
  Process py;
  const char *script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "print('lines=%d' % len(d['lines']))\n"
      "print('service=%s' % d['service'])\n"
      "for l in d['lines']:\n"
      "  for k,v in l.items():\n"
      "    if isinstance(v, dict):\n"
      "      for k2,v2 in v.items(): print('%d.%s.%s=%s' % (l['line'],k,k2,json.dumps(v2)))\n"
      "    else: print('%d.%s=%s' % (l['line'],k,json.dumps(v)))\n";
  if (!py.run({"/usr/bin/python3", "-c", script, "/tmp/status.json"}, {{"PATH", "/usr/bin:/bin"}})) {
    *why = "cannot run python3";
    return out;
  }
  int status = py.wait_exit(10000);
  if (status != 0) {
    *why = "not valid JSON (" + std::to_string(status) + "): " + py.err() + "\n" + json;
    return out;
  }
  for (auto &l : lines_of(py.out())) {
    size_t eq = l.find('=');
    if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return out;
}

double number(const std::map<std::string, std::string> &m, const std::string &k) {
  auto it = m.find(k);
  return it == m.end() || it->second == "null" ? -1 : atof(it->second.c_str());
}

class StatusTest : public ServiceTest {
 protected:
  std::string tools = VOK_TOOLS_DIR;

  // vok-ctl status with these arguments: its output, or "" with *status.
  std::string ctl(const std::vector<std::string> &args, int *status) {
    Process p;
    std::vector<std::string> argv = {tools + "/vok-ctl", "status"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!p.run(argv, {{"PATH", "/usr/bin:/bin"}})) return "";
    *status = p.wait_exit(10000);
    return p.out() + p.err();
  }

  // Waits until the log holds text n times.
  bool wait_count(const std::string &text, size_t n, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    while (svc.count_err(text) < n) {
      if (now_ms() > end) return false;
      usleep(2000);
    }
    return true;
  }

  // Answers the SIM request that arrives next on line (its first sending,
  // not a copy) with this payload and server seq.
  void answer_next_request(int line, int32_t server_seq, const Bytes &payload) {
    auto req = wait_dgram(of_type(line, T_SIMDATA), ms(2000));
    ASSERT_TRUE(req) << "no SIM request";
    to_line(line, server_datagram(T_SIMDATA, id(line), server_seq, payload));
  }
};

// A faster clock for the binary: 300 s without a keep-alive answer pass in
// 30 s.
class StatusClockTest : public StatusTest {
 protected:
  static constexpr double kSpeed = 10.0;
  void SetUp() override {
    ServiceTest::SetUp();
    run_on_faster_clock(kSpeed);
  }
  static int real(double binary_ms) { return (int)(binary_ms / kSpeed); }
};

// Known traffic on line 1 (answers, a duplicate, a resend, a request given
// up, a datagram from another port and one without the magic) and none on
// line 2 until it has moved to its next port: the table and the JSON count
// exactly that, and every change of state is logged once.
TEST_F(StatusClockTest, TableAndJsonCountKnownTrafficAndEachChangeIsLoggedOnce) {
  if (tools.empty() || access((tools + "/vok-ctl").c_str(), X_OK) != 0)
    GTEST_SKIP() << "vok-ctl not built";
  lines = 2;
  launch();
  // An answer at once, then the same answer again (a duplicate).
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0a40000023f00\"\n"));
  answer_next_request(1, 700, {0x9f, 0x16});
  ASSERT_TRUE(wait_tel(1, "AT+SIMDATA=\"9f16\"\n", ms(2000)));
  to_line(1, server_datagram(T_SIMDATA, 101, 700, Bytes{0x9f, 0x16}));
  // The first sending unanswered: answered after its resend (seq 2).
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0c0000016\"\n"));
  auto resend = wait_dgram([](const Datagram &d) {
    return d.from_port == 50001 && get_le16(d.bytes, 8) == T_SIMDATA && get_le32(d.bytes, 12) == 2;
  }, ms(3000));
  ASSERT_TRUE(resend) << "no resend of the second request";
  to_line(1, server_datagram(T_SIMDATA, 101, 701, Bytes{0x90, 0x00}));
  ASSERT_TRUE(wait_tel(1, "AT+SIMDATA=\"9000\"\n", ms(2000)));
  // Never answered: three resends, then given up.
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0b000000a\"\n"));
  ASSERT_NE(wait_log(": cli 101 SIM request given up after 3 resends\n", ms(5000)), std::string::npos);
  // From another port, and without the magic.
  UdpPeer other;
  ASSERT_TRUE(other.open("127.0.0.1", 0));
  ASSERT_TRUE(other.send_to(server_datagram(T_KEEPALIVE, 101, 101), 50001));
  Bytes bad = server_datagram(T_KEEPALIVE, 101, 101);
  bad[0] ^= 0xff;
  to_line(1, bad);

  // Line 1's keep-alives are answered; line 2's are not, until it moves.
  int64_t start = now_ms();
  bool moved = false;
  while (now_ms() - start < real(300000) + 15000 && !moved) {
    auto d = wait_dgram([](const Datagram &g) { return g.from_port == 50001 || g.from_port == 50012; }, 500);
    if (d && d->from_port == 50001 && get_le16(d->bytes, 8) == T_KEEPALIVE)
      to_line(1, server_datagram(T_KEEPALIVE, 101, 101));
    if (d && d->from_port == 50012) moved = true;
  }
  ASSERT_TRUE(moved) << "line 2 did not move";
  to_line(2, server_datagram(T_KEEPALIVE, 102, 102), 50012);
  ASSERT_NE(wait_log(": cli102 server answering after ", 2000), std::string::npos) << svc.err();
  // A few more keep-alive rounds (3 s each here): nothing is logged again.
  int64_t quiet_until = now_ms() + real(70000);
  while (now_ms() < quiet_until) {
    auto d = wait_dgram([](const Datagram &g) { return g.from_port == 50001 || g.from_port == 50012; }, 200);
    if (d && get_le16(d->bytes, 8) == T_KEEPALIVE)
      to_line(d->from_port == 50001 ? 1 : 2,
              server_datagram(T_KEEPALIVE, d->from_port == 50001 ? 101 : 102, 0), d->from_port);
  }

  for (const char *once : {": cli101 server answering\n", ": cli102 server silent for ",
                           ": cli102 server answering after ", ": cli 101 SIM request given up after 3 resends\n",
                           ": cli102 local port 50002 -> 50012: no keep-alive answer for 300 s\n"})
    EXPECT_EQ(svc.count_err(once), 1u) << once << "\n" << svc.err();
  EXPECT_EQ(svc.count_err("cli101 server silent"), 0u);
  EXPECT_EQ(svc.count_err("cli101 local port"), 0u);
  EXPECT_EQ(svc.count_err("no answers from the server"), 0u) << "one request given up is no hint";
  // The existing line stays as it was.
  EXPECT_EQ(svc.count_err(": cli102 change local port:50012\n"), 1u);

  int status = -1;
  std::string table = ctl({}, &status);
  ASSERT_EQ(status, 0) << table;
  auto r1 = row_of(table, 1), r2 = row_of(table, 2);
  ASSERT_EQ(r1.size(), kColumns) << table;
  ASSERT_EQ(r2.size(), kColumns) << table;
  EXPECT_EQ(words_of(lines_of(table)[1]).size(), kColumns) << table;
  std::vector<std::string> want1 = {"1", "101", "line", "127.0.0.1:56011", "50001", "answering", "-"};
  EXPECT_EQ(std::vector<std::string>(r1.begin(), r1.begin() + 7), want1) << table;
  std::vector<std::string> counts1 = {"3", "2", "4", "1", "1", "1", "1", "0"};
  EXPECT_EQ(std::vector<std::string>(r1.begin() + 8, r1.begin() + 16), counts1) << table;
  EXPECT_EQ(r1[21], "-");  // no serial link
  std::vector<std::string> want2 = {"2", "102", "line", "127.0.0.1:56011", "50012", "answering"};
  EXPECT_EQ(std::vector<std::string>(r2.begin(), r2.begin() + 6), want2) << table;
  EXPECT_EQ(r2[15], "1") << "port changes of line 2\n" << table;

  std::string json = ctl({"--json"}, &status);
  ASSERT_EQ(status, 0) << json;
  std::string why;
  auto j = json_fields(json, &why);
  ASSERT_FALSE(j.empty()) << why;
  EXPECT_EQ(j["lines"], "2");
  std::map<std::string, std::string> want = {
      {"1.sim_requests", "3"}, {"1.sim_answers", "2"},  {"1.resends", "4"},
      {"1.given_up", "1"},     {"1.duplicates", "1"},   {"1.bad_source", "1"},
      {"1.bad_magic", "1"},    {"1.port_changes", "0"}, {"1.session", "\"answering\""},
      {"1.rtt_ms.count", "2"}, {"1.mode", "\"line\""},  {"1.to_module_bytes", "null"},
      {"2.sim_requests", "0"}, {"2.port_changes", "1"}, {"2.local_port", "50012"},
      {"2.session", "\"answering\""}, {"2.server", "\"127.0.0.1:56011\""}, {"2.id", "102"}};
  for (auto &[k, v] : want) EXPECT_EQ(j[k], v) << k << "\n" << json;
  // The answer after a resend waited at least the 400 ms of its time-out
  // (the binary's clock), the one answered at once far less.
  EXPECT_GE(number(j, "1.rtt_ms.max"), 400.0) << json;
  EXPECT_LT(number(j, "1.rtt_ms.median"), 400.0) << json;
  EXPECT_GE(number(j, "1.last_answer_s"), 0.0) << json;
}

// No answer at all, as with a wrong key: after three requests given up in
// a row and a keep-alive without answer, the hint comes once.
TEST_F(StatusClockTest, NoAnswersAtAllGiveTheKeyHintOnce) {
  launch();
  const std::string given_up = ": cli 101 SIM request given up after 3 resends\n";
  for (size_t i = 1; i <= 3; i++) {
    ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0f2000016\"\n"));
    ASSERT_TRUE(wait_count(given_up, i, ms(5000))) << svc.err();
  }
  EXPECT_EQ(svc.count_err("no answers from the server"), 0u) << "no keep-alive went unanswered yet";
  ASSERT_NE(wait_log(": no answers from the server: check VOK_SVR, VOK_ID and VOK_KEY\n",
                     real(60000) + 10000), std::string::npos) << svc.err();
  EXPECT_EQ(svc.count_err(": cli101 server silent for "), 1u);
  // More requests given up, more keep-alives unanswered: said once.
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0f2000016\"\n"));
  ASSERT_TRUE(wait_count(given_up, 4, ms(5000)));
  usleep(real(35000) * 1000);
  EXPECT_EQ(svc.count_err("no answers from the server"), 1u);
  EXPECT_EQ(svc.count_err("cli101 server silent"), 1u);
}

// SIGUSR1 writes the table to the log, once per signal, and the service
// runs on.
TEST_F(StatusTest, Sigusr1WritesTheTableToTheLog) {
  lines = 2;
  launch();
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0a40000023f00\"\n"));
  answer_next_request(1, 5, {0x9f, 0x16});
  ASSERT_TRUE(wait_tel(1, "AT+SIMDATA=\"9f16\"\n", ms(2000)));
  ASSERT_EQ(kill(svc.pid(), SIGUSR1), 0);
  size_t at = wait_log(": vok_module status at ", ms(3000));
  ASSERT_NE(at, std::string::npos) << svc.err();
  ASSERT_NE(wait_log(": " + std::string("   2    102 line"), ms(2000), at), std::string::npos) << svc.err();
  std::string dump = svc.err().substr(at);
  EXPECT_NE(dump.find(": line     id mode"), std::string::npos) << dump;
  EXPECT_NE(dump.find(": vok_module status at "), std::string::npos);
  EXPECT_NE(dump.find("   1    101 line        127.0.0.1:56011       50001 answering"),
            std::string::npos) << dump;
  // Every line of the dump is a log line of the usual form.
  for (auto &l : lines_of(dump)) {
    if (l.find("log_table_line") == std::string::npos) continue;
    EXPECT_EQ(l.rfind("  log_table_line(): status.cpp: ", 0), 0u) << l;
  }
  ASSERT_EQ(kill(svc.pid(), SIGUSR1), 0);
  size_t second = wait_log(": vok_module status at ", ms(3000), at + 1);
  EXPECT_NE(second, std::string::npos);
  // Still serving.
  ASSERT_TRUE(tel_send(1, "MBUSY\n"));
  EXPECT_TRUE(wait_exact(1, expected(1, T_BUSY), ms(2000)));
  EXPECT_EQ(svc.count_err(": vok_module status at "), 2u);
  EXPECT_EQ(svc.count_err("SYSERROR"), 0u) << "the signal interrupted something:\n" << svc.err();
}

// The socket is the owner's alone; clients that connect and then do
// nothing, or ask too much, cannot hold up the loop, and are dropped.
TEST_F(StatusTest, SocketIsPrivateAndIdleClientsDoNotHoldUpTheLoop) {
  launch();
  struct stat st;
  ASSERT_EQ(lstat(kStatusPath, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_NE(wait_log(": status socket /run/vok_module/status, mode 0600\n", 2000), std::string::npos);

  // Four clients take every place and say nothing.
  std::vector<std::unique_ptr<StatusClient>> idle;
  const int64_t connected = now_ms();
  for (int i = 0; i < 4; i++) {
    idle.push_back(std::make_unique<StatusClient>());
    ASSERT_TRUE(idle.back()->connect_to());
  }
  usleep(50000);
  // A fifth is turned away without an answer while the four hold their
  // places.  Not "within 1 s": a service that a loaded machine holds up
  // for a second turns it away a second later, and the four are still
  // there until their 2 s are over.
  StatusClient fifth;
  ASSERT_TRUE(fifth.connect_to());
  fifth.send_text("status\n");
  bool closed = false;
  EXPECT_EQ(fifth.read_all(ms(4000), &closed), "");
  EXPECT_TRUE(closed) << "a client beyond the limit was kept";
  // Meanwhile the lines are served without delay.
  int64_t t0 = now_ms();
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0a40000023f00\"\n"));
  answer_next_request(1, 9, {0x90, 0x00});
  ASSERT_TRUE(wait_tel(1, "AT+SIMDATA=\"9000\"\n", ms(1000)));
  EXPECT_LT(now_ms() - t0, ms(300));
  // The silent ones are dropped 2 s after they came (to the microsecond on
  // the hand-moved clock of the unit test; here the time since they
  // connected is what a failure tells).
  for (auto &c : idle) {
    bool gone = false;
    EXPECT_EQ(c->read_all(ms(4000), &gone), "");
    EXPECT_TRUE(gone) << "an idle client was kept " << now_ms() - connected
                      << " ms after it connected";
  }
  // A request that does not end in time is refused.
  StatusClient greedy;
  ASSERT_TRUE(greedy.connect_to());
  greedy.send_text(std::string(100, 'x'));
  EXPECT_EQ(greedy.read_all(ms(2000)), "error: request too long\n");
  EXPECT_EQ(ask("what\n"), "error: unknown request\n");
  // And the places are free again.
  std::string table = ask("status\n");
  EXPECT_EQ(table.rfind("vok_module status at ", 0), 0u) << table;
  EXPECT_EQ(row_of(table, 1).size(), kColumns) << table;
}

// A configured path and group; a path that holds some other file is left
// alone (the service then has no status socket, and says so).
TEST_F(StatusTest, PathAndGroupFromTheConfigurationFile) {
  mkdir("/tmp/home", 0755);
  unlink(kStatusPath);
  ASSERT_TRUE(write_text_file("/tmp/home/.vok_modulerc", "status-socket=/tmp/st.sock\nstatus-group=4242\n"));
  launch();
  unlink("/tmp/home/.vok_modulerc");
  struct stat st;
  ASSERT_EQ(lstat("/tmp/st.sock", &st), 0) << svc.err();
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_NE(lstat(kStatusPath, &st), 0) << "the default path was used as well";
  EXPECT_EQ(row_of(ask("status\n", "/tmp/st.sock"), 1).size(), kColumns);
}

TEST_F(StatusTest, AFileInTheWayIsLeftAlone) {
  ASSERT_TRUE(write_text_file("/tmp/precious", "keep me\n"));
  args = {"--status-socket", "/tmp/precious"};
  launch();
  EXPECT_NE(svc.err().find(": status socket /tmp/precious: something that is not a socket is there; "
                           "no status socket\n"), std::string::npos) << svc.err();
  std::ifstream in("/tmp/precious");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me\n");
  unlink("/tmp/precious");
}

// --log-time: every line carries its UTC time and severity in front of the
// usual line.
TEST_F(StatusTest, LogTimeStampsEveryLine) {
  args = {"--log-time"};
  launch();
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0a40000023f00\"\n"));
  ASSERT_NE(wait_log("given up after 3 resends", ms(5000)), std::string::npos);
  std::regex stamped(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{3}Z (info|notice|warning|err|debug) +  \S+\(\): \S+: \d+: .*)");
  int n = 0;
  for (auto &l : lines_of(svc.err())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, stamped)) << "\"" << l << "\"";
    n++;
  }
  EXPECT_GT(n, 5);
  EXPECT_NE(svc.err().find("Z warning   line_stats_given_up(): line_stats.cpp: "), std::string::npos)
      << svc.err();
  EXPECT_NE(svc.err().find("Z info      create_channels(): channels.cpp: "), std::string::npos);
  // The stamp is the time now, in UTC.
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  char today[16];
  strftime(today, sizeof today, "%Y-%m-%dT", &tm);
  EXPECT_NE(svc.err().find(today), std::string::npos) << today;
}

// --syslog: the lines go to /dev/log as "<PRI>vok_module[pid]: text" with
// facility daemon; while nothing listens there they go to standard error,
// and once it is back they go to it again.
TEST_F(StatusTest, SyslogThroughADevLogStandIn) {
  auto open_log = [] {
    unlink("/dev/log");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/dev/log");
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  auto recv_all = [](int fd, int wait_for_ms, const std::string &until) {
    std::vector<std::string> out;
    int64_t end = now_ms() + wait_for_ms;
    for (;;) {
      int left = (int)(end - now_ms());
      if (left < 0) break;
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      char buf[2048];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, n);
      if (!until.empty() && out.back().find(until) != std::string::npos) break;
    }
    return out;
  };
  int log = open_log();
  ASSERT_GE(log, 0) << strerror(errno);
  args = {"--syslog"};
  launch();
  std::string pid = "[" + std::to_string(svc.pid()) + "]: ";
  auto got = recv_all(log, ms(3000), "mmon_create");
  std::string all;
  for (auto &g : got) all += g + "\n";
  EXPECT_NE(all.find("<30>vok_module" + pid + "create_channels(): channels.cpp: "), std::string::npos) << all;
  EXPECT_NE(all.find(": svr=127.0.0.1:56011 id=1\n"), std::string::npos) << all;
  for (auto &g : got) {
    EXPECT_EQ(g.find('\n'), std::string::npos) << "a record with a line end: " << g;
    EXPECT_EQ(g.rfind("<", 0), 0u) << g;
  }
  EXPECT_EQ(svc.err().find("svr=127.0.0.1"), std::string::npos) << "also on standard error";
  // A warning.
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0a40000023f00\"\n"));
  got = recv_all(log, ms(5000), "given up");
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find("<28>vok_module" + pid + "line_stats_given_up(): line_stats.cpp: "),
            std::string::npos) << got.back();
  EXPECT_NE(got.back().find(": cli 101 SIM request given up after 3 resends"), std::string::npos);
  // The log daemon goes away: standard error takes the lines.
  close(log);
  unlink("/dev/log");
  ASSERT_TRUE(tel_send(1, "+SIMRESET\n"));
  EXPECT_NE(wait_log(": cli101 sending simReset\n", ms(2000)), std::string::npos) << svc.err();
  // It comes back.
  log = open_log();
  ASSERT_GE(log, 0);
  ASSERT_TRUE(tel_send(1, "+SIMRESET\n"));
  got = recv_all(log, ms(2000), "simReset");
  ASSERT_FALSE(got.empty()) << svc.err();
  EXPECT_NE(got.back().find("<30>vok_module" + pid + "simReset(): session.cpp: "), std::string::npos)
      << got.back();
  EXPECT_EQ(svc.count_err("sending simReset"), 1u);
  close(log);
  unlink("/dev/log");
}

}  // namespace
