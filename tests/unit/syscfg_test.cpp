// Settings client against a stand-in configuration server: a thread with a
// real Unix datagram socket on /tmp/.syscfg-server inside a private /tmp.
// The reads from inside the event loop run the real loop and timers.
#include "lib/syscfg/syscfg.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/syscfg/syscfg_link.h"
#include "lib/syscfg/syscfg_query.h"
#include "tests/unit/child_run.h"
#include "tests/unit/cli_test_support.h"
#include "tests/unit/ns_main.h"
#include "tests/unit/stderr_capture.h"
#include "tests/unit/test_ns.h"

namespace {

using clitest::now_ms;
using clitest::pump_until;

constexpr const char *kServerPath = "/tmp/.syscfg-server";

struct Reply {
  std::string text;
  enum Sender { kServer, kFilePeer, kAbstractLookalike, kUnbound } from = kServer;
  int delay_ms = 0;  // after the request came; replies of one request are sent in order
};

using Script = std::function<std::vector<Reply>(const std::string &request)>;

// The stand-in server: answers each request with the datagrams its script
// returns, each after its delay, so that replies to different requests may
// overtake each other; records what it received, when and from where.
// With reading off it leaves its socket alone, as a hung server does.
class StandIn {
 public:
  explicit StandIn(Script script) : script_(std::move(script)) {
    unlink(kServerPath);
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, kServerPath);
    if (bind(fd_, (struct sockaddr *)&a, sizeof a) != 0) {
      ADD_FAILURE() << "stand-in cannot bind " << kServerPath << ": " << strerror(errno);
    }
    if (pipe(stop_) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { run(); });
  }
  ~StandIn() {
    if (write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "stop";
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
    if (!unlinked_) unlink(kServerPath);
  }

  // Waits until `n` requests have been answered (all their replies sent).
  bool wait_done(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_ >= n; });
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // When each request came and each reply went (now_ms() readings).
  std::vector<long long> request_times() {
    std::lock_guard<std::mutex> lock(mu_);
    return request_at_;
  }
  std::vector<std::pair<std::string, long long>> replies_sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  struct sockaddr_un last_sender(socklen_t *len) {
    std::lock_guard<std::mutex> lock(mu_);
    *len = last_len_;
    return last_from_;
  }
  void set_reading(bool on) {
    reading_ = on;
    if (write(stop_[1], "w", 1) != 1) ADD_FAILURE() << "wake";
  }
  // Takes the path away while the socket lives on (a restart binds anew).
  void unlink_path() {
    unlink(kServerPath);
    unlinked_ = true;
  }
  int fd() const { return fd_; }

 private:
  struct Due {
    long long at;
    Reply reply;
    struct sockaddr_un to;
    socklen_t tolen;
    bool last;
  };
  void run() {
    for (;;) {
      int wait = -1;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const Due &d : due_) {
          int left = (int)std::max(0LL, d.at - now_ms());
          if (wait < 0 || left < wait) wait = left;
        }
      }
      struct pollfd p[2] = {{stop_[0], POLLIN, 0}, {fd_, (short)(reading_ ? POLLIN : 0), 0}};
      if (poll(p, 2, wait) < 0) continue;
      if (p[0].revents) {
        char c;
        if (read(stop_[0], &c, 1) == 1 && c == 'x') return;
      }
      send_due();
      if (!(p[1].revents & POLLIN)) continue;
      char buf[1024];
      struct sockaddr_un from = {};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
      if (n < 0) continue;
      std::string req(buf, (size_t)n);
      std::vector<Reply> replies = script_(req);
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      request_at_.push_back(now_ms());
      last_from_ = from;
      last_len_ = flen;
      long long at = now_ms();
      for (size_t i = 0; i < replies.size(); i++)
        due_.push_back({at + replies[i].delay_ms, replies[i], from, flen, i + 1 == replies.size()});
      if (replies.empty()) {
        ++done_;
        cv_.notify_all();
      }
    }
  }
  void send_due() {
    for (;;) {
      Due d;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = std::min_element(due_.begin(), due_.end(),
                                   [](const Due &a, const Due &b) { return a.at < b.at; });
        if (it == due_.end() || it->at > now_ms()) return;
        d = *it;
        due_.erase(it);
      }
      send_reply(d.reply, d.to, d.tolen);
      std::lock_guard<std::mutex> lock(mu_);
      sent_.emplace_back(d.reply.text, now_ms());
      if (d.last) {
        ++done_;
        cv_.notify_all();
      }
    }
  }
  void send_reply(const Reply &r, const struct sockaddr_un &to, socklen_t tolen) {
    int s = fd_;
    if (r.from != Reply::kServer) {
      s = socket(AF_UNIX, SOCK_DGRAM, 0);
      struct sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      if (r.from == Reply::kFilePeer) {
        strcpy(a.sun_path, "/tmp/.syscfg-other");
        unlink(a.sun_path);
        bind(s, (struct sockaddr *)&a, sizeof a);
      } else if (r.from == Reply::kAbstractLookalike) {
        strcpy(a.sun_path + 1, kServerPath);  // "\0/tmp/.syscfg-server"
        bind(s, (struct sockaddr *)&a, sizeof a);
      }
    }
    sendto(s, r.text.data(), r.text.size(), MSG_DONTWAIT, (const struct sockaddr *)&to, tolen);
    if (s != fd_) close(s);
  }

  Script script_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> reading_{true};
  bool unlinked_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<long long> request_at_;
  std::vector<std::pair<std::string, long long>> sent_;
  std::vector<Due> due_;
  size_t done_ = 0;
  struct sockaddr_un last_from_ = {};
  socklen_t last_len_ = 0;
};

// A server holding a few settings, answering the way the gateway's does.
std::vector<Reply> plain_server(const std::string &req) {
  if (req == "?TELPORT") return {{">4"}};
  if (req == "?EMPTY") return {{">"}};
  if (req == "?MISSING") return {{"!ERR no such setting"}};
  if (req == "?SILENT") return {};
  if (req.rfind("?", 0) == 0) return {{">value of " + req.substr(1)}};
  if (req.rfind("BAD=", 0) == 0) return {{"!ERR"}};
  if (req.find('=') != std::string::npos) return {{"!OK"}};
  return {{"!OK"}};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class SyscfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TELPORT");
    unsetenv("SILENT");
    unsetenv("MISSING");
    unlink(kServerPath);
  }
};

TEST_F(SyscfgTest, ReadsSettingWithExactRequestFromAbstractClientName) {
  StandIn server(plain_server);
  const char *v = getsyscfg("TELPORT");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "4");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], std::string("?TELPORT"));  // no NUL on the wire

  socklen_t len;
  struct sockaddr_un from = server.last_sender(&len);
  EXPECT_EQ(len, sizeof(struct sockaddr_un));
  EXPECT_EQ(from.sun_path[0], '\0');
  char expect[sizeof from.sun_path] = {};
  snprintf(expect + 1, sizeof expect - 1, ".syscfg-client-%d", (int)getpid());
  EXPECT_EQ(memcmp(from.sun_path, expect, sizeof expect), 0) << "abstract name padded with NULs";
}

TEST_F(SyscfgTest, ReplyVariants) {
  StandIn server(plain_server);
  setenv("MISSING", "from-env", 1);
  const char *v = getsyscfg("EMPTY");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "");
  EXPECT_EQ(syscfg_last_source(), SYSCFG_FROM_SERVER);
  EXPECT_EQ(getsyscfg("MISSING"), nullptr) << "a non-'>' reply is no value, and no fall-back";
  EXPECT_EQ(syscfg_last_source(), SYSCFG_SERVER_LACKS);
  v = get_syscfg("LINE%d_GSM_STATUS", 3);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "value of LINE3_GSM_STATUS");
}

TEST_F(SyscfgTest, LongValuesFillTheBufferAndNoMore) {
  std::string v510(510, 'v');
  std::string v600(600, 'w');
  StandIn server([&](const std::string &req) -> std::vector<Reply> {
    if (req == "?V510") return {{">" + v510}};
    return {{">" + v600}};
  });
  const char *v = getsyscfg("V510");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v), v510);
  v = getsyscfg("V600");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v), v600.substr(0, 510)) << "511 received bytes at most";
}

TEST_F(SyscfgTest, EnvironmentFallBackWhenServerAbsent) {
  setenv("TELPORT", "7", 1);
  const char *v = getsyscfg("TELPORT");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "7");
  EXPECT_EQ(syscfg_last_source(), SYSCFG_FROM_ENVIRONMENT);
  unsetenv("TELPORT");
  EXPECT_EQ(getsyscfg("TELPORT"), nullptr);
  EXPECT_EQ(syscfg_last_source(), SYSCFG_FROM_ENVIRONMENT);

  // A socket file that nobody listens on refuses: same fall-back.
  int s = unix_bind(kServerPath);
  ASSERT_GE(s, 0);
  close(s);
  setenv("TELPORT", "8", 1);
  v = getsyscfg("TELPORT");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "8");

  EXPECT_EQ(setsyscfg("VOK_ID", "gw-9"), 0);
  ASSERT_NE(getenv("VOK_ID"), nullptr);
  EXPECT_STREQ(getenv("VOK_ID"), "gw-9");
  EXPECT_EQ(setsyscfg("VOK_ID", "gw-10"), 0);
  EXPECT_STREQ(getenv("VOK_ID"), "gw-10");
  unsetenv("VOK_ID");
}

TEST_F(SyscfgTest, NoServerListingAndCommandsFail) {
  int calls = 0;
  EXPECT_EQ(syscfg_enum([](void *u, const char *, const char *) { return ++*(int *)u, 0; }, &calls), -1);
  EXPECT_EQ(calls, 0);
  for (int (*cmd)(void) : {syscfg_apply, syscfg_save, syscfg_reset, syscfg_reload}) {
    StderrCapture err;
    EXPECT_EQ(cmd(), -1);
    EXPECT_EQ(err.text(), "write failed!\n");
  }
}

// A socket file with nobody behind it: connecting is refused, which closes
// the client socket.
void dead_server_file() {
  int s = unix_bind(kServerPath);
  ASSERT_GE(s, 0);
  close(s);
}

TEST_F(SyscfgTest, SocketCreationFailureIsReportedAndFallsBack) {
  dead_server_file();
  getsyscfg("TELPORT");  // refused: the client socket is closed
  StandIn server(plain_server);
  StderrCapture err;  // takes its descriptors before the limit
  struct rlimit old;
  getrlimit(RLIMIT_NOFILE, &old);
  int lowest = dup(0);
  close(lowest);
  struct rlimit tight = {(rlim_t)lowest, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  setenv("TELPORT", "env-5", 1);
  const char *v = getsyscfg("TELPORT");
  setrlimit(RLIMIT_NOFILE, &old);
  std::string text = err.text();
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "env-5");
  EXPECT_EQ(text, std::string("unix_bind(): ") + strerror(EMFILE) + "\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyscfgTest, UnixBindFileAndAbstractNames) {
  // A file name replaces an existing file.
  FILE *f = fopen("/tmp/.ub-test", "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  int s = unix_bind("/tmp/.ub-test");
  ASSERT_GE(s, 0);
  struct sockaddr_un a = {};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(s, (struct sockaddr *)&a, &len), 0);
  EXPECT_STREQ(a.sun_path, "/tmp/.ub-test");
  close(s);
  unlink("/tmp/.ub-test");

  // Longer file names are cut to 107 characters.
  std::string longpath = "/tmp/" + std::string(115, 'p');
  s = unix_bind(longpath.c_str());
  ASSERT_GE(s, 0);
  len = sizeof a;
  ASSERT_EQ(getsockname(s, (struct sockaddr *)&a, &len), 0);
  EXPECT_EQ(std::string(a.sun_path, strnlen(a.sun_path, sizeof a.sun_path)), longpath.substr(0, 107));
  close(s);
  unlink(longpath.substr(0, 107).c_str());

  char abs[30] = {};
  strcpy(abs + 1, "ub-abstract");
  s = unix_bind(abs);
  ASSERT_GE(s, 0);
  len = sizeof a;
  ASSERT_EQ(getsockname(s, (struct sockaddr *)&a, &len), 0);
  EXPECT_EQ(len, sizeof a);
  EXPECT_EQ(a.sun_path[0], '\0');
  EXPECT_STREQ(a.sun_path + 1, "ub-abstract");
  // The same abstract name cannot be bound twice: the failure is silent.
  StderrCapture err;
  EXPECT_EQ(unix_bind(abs), -1);
  EXPECT_EQ(err.text(), "");
  close(s);
}

TEST_F(SyscfgTest, RepliesFromOtherSendersAreIgnored) {
  StandIn server([](const std::string &) -> std::vector<Reply> {
    return {{">from a file peer", Reply::kFilePeer},
            {">from a look-alike", Reply::kAbstractLookalike},
            {">from nobody", Reply::kUnbound},
            {">genuine"}};
  });
  const char *v = getsyscfg("ANY");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "genuine");
}

// Sends one datagram to the client's abstract name from a fresh socket:
// 0, or the errno of the refusal.
int poke_client() {
  struct sockaddr_un client = {};
  client.sun_family = AF_UNIX;
  snprintf(client.sun_path + 1, sizeof client.sun_path - 1, ".syscfg-client-%d", (int)getpid());
  int probe = socket(AF_UNIX, SOCK_DGRAM, 0);
  int r = sendto(probe, "x", 1, 0, (struct sockaddr *)&client, sizeof client) == 1 ? 0 : errno;
  close(probe);
  return r;
}

// A server that never answers a read keeps it unanswered: nothing more is
// sent to it (each later read fails after its wait), the environment is not
// asked, and a restarted server is served at once.
TEST_F(SyscfgTest, SilentServerHoldsBackLaterRequestsUntilReplaced) {
  setenv("SILENT", "from-env", 1);
  setenv("TELPORT", "from-env", 1);
  {
    StandIn server(plain_server);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(getsyscfg("SILENT"), nullptr);
    double took = seconds_since(t0);
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 4.0);
    // The socket stays, connected to the server: a stranger is refused.
    EXPECT_EQ(poke_client(), EPERM);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(getsyscfg("TELPORT"), nullptr);
    took = seconds_since(t0);
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 4.0);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"?SILENT"});
  }
  StandIn restarted(plain_server);
  auto t0 = std::chrono::steady_clock::now();
  const char *v = getsyscfg("TELPORT");
  EXPECT_LT(seconds_since(t0), 0.5) << "the old server's request held up the new one";
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "4");
  unsetenv("SILENT");
}

// A server that died with the request unanswered (its file left behind)
// owes nothing any more: the next read falls back to the environment at
// once, and a server bound later is asked again.
TEST_F(SyscfgTest, DeadServerSettlesItsUnansweredRequest) {
  int fd = unix_bind(kServerPath);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(getsyscfg("A"), nullptr);  // queued, never read
  close(fd);
  setenv("B", "env-b", 1);
  auto t0 = std::chrono::steady_clock::now();
  const char *v = getsyscfg("B");
  EXPECT_LT(seconds_since(t0), 0.5);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "env-b");
  unsetenv("B");
  StandIn server(plain_server);
  v = getsyscfg("C");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "value of C");
}

struct LateCase {
  const char *name;
  int delay_ms[3];         // server's answer delay for ?A, ?B, ?C
  const char *expect[3];   // what the reads give (null: failure)
  const char *asked;       // requests the server got, in order
};

// Each read gives its own value or nothing, whatever order and delay the
// server answers in.  Time-out 1 s; a read first waits up to 1 s for an
// earlier request's late reply, sending nothing meanwhile.
class LateReplies : public SyscfgTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateReplies, NeverTakenForAnotherAnswer) {
  const LateCase &c = GetParam();
  StandIn server([&](const std::string &req) -> std::vector<Reply> {
    int i = req[1] - 'A';
    return {{">value of " + req.substr(1), Reply::kServer, c.delay_ms[i]}};
  });
  for (int i = 0; i < 3; i++) {
    std::string name(1, (char)('A' + i));
    const char *v = getsyscfg(name.c_str());
    if (c.expect[i]) {
      ASSERT_NE(v, nullptr) << name;
      EXPECT_STREQ(v, c.expect[i]) << name;
    } else {
      EXPECT_EQ(v, nullptr) << name << " gave " << v;
    }
  }
  std::string asked;
  for (auto &r : server.requests()) asked += r.substr(1);
  EXPECT_EQ(asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LateReplies,
    ::testing::Values(
        // The start-up case: the first answer comes 1.6 s late, the second
        // is quicker than it.  B goes out only once A's reply is in.
        LateCase{"FirstLateSecondQuicker", {1600, 900, 0}, {nullptr, "value of B", "value of C"}, "ABC"},
        // Too late for the next read's wait as well: B is never sent.
        LateCase{"LateBeyondTheNextWait", {2500, 0, 0}, {nullptr, nullptr, "value of C"}, "AC"},
        LateCase{"EveryOneLate", {1300, 1300, 1300}, {nullptr, nullptr, nullptr}, "ABC"},
        LateCase{"InTime", {900, 0, 500}, {"value of A", "value of B", "value of C"}, "ABC"}),
    [](const auto &info) { return std::string(info.param.name); });

// After a restart the old server, still alive, answers late: the kernel no
// longer lets it reach the client, which now talks to the new one.
TEST_F(SyscfgTest, ReplacedServerCannotAnswerForTheNewOne) {
  auto old = std::make_unique<StandIn>([](const std::string &) -> std::vector<Reply> { return {}; });
  EXPECT_EQ(getsyscfg("A"), nullptr);
  socklen_t len;
  struct sockaddr_un client = old->last_sender(&len);
  old->unlink_path();
  int old_fd = old->fd();
  std::atomic<int> late_result{1};
  StandIn fresh([&](const std::string &) -> std::vector<Reply> {
    // The old server's late answer goes out between the request and the
    // new server's own answer.
    late_result = sendto(old_fd, ">late a", 7, 0, (struct sockaddr *)&client, len) < 0 ? errno : 0;
    return {{">b", Reply::kServer, 200}};
  });
  const char *v = getsyscfg("B");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "b");
  EXPECT_EQ(late_result.load(), EPERM);
}

// A server that stops reading: its queue fills with other programs'
// requests.  The send waits only so long, and nothing blocks.
TEST_F(SyscfgTest, FullServerQueueBoundsTheSend) {
  StandIn server(plain_server);
  server.set_reading(false);
  int other = socket(AF_UNIX, SOCK_DGRAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, kServerPath);
  int queued = 0;
  while (sendto(other, "?X", 2, MSG_DONTWAIT, (struct sockaddr *)&a, sizeof a) == 2) queued++;
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_GT(queued, 0);
  for (const char *name : {"TELPORT", "VOK_SVR"}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(getsyscfg(name), nullptr);
    double took = seconds_since(t0);
    EXPECT_GE(took, 0.95) << name;
    EXPECT_LT(took, 4.0) << name;
  }
  {
    StderrCapture err;
    EXPECT_EQ(syscfg_apply(), -1);
    EXPECT_EQ(err.text(), "write failed!\n");
  }
  close(other);
  server.set_reading(true);
  // The queue empties; none of the refused requests went out later.
  const char *v = getsyscfg("TELPORT");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "4");
  auto reqs = server.requests();
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "?X"), queued);
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "?TELPORT"), 1);
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "?VOK_SVR"), 0);
}

TEST_F(SyscfgTest, LateDatagramIsNotTakenAsTheNextAnswer) {
  StandIn server([](const std::string &req) -> std::vector<Reply> {
    if (req == "?A") return {{">a"}, {">late duplicate"}};
    return {{">b"}};
  });
  const char *v = getsyscfg("A");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "a");
  ASSERT_TRUE(server.wait_done(1));  // the duplicate is queued now
  v = getsyscfg("B");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "b");
}

// A server that sends every reply twice, the copy `copy_ms` after it: each
// copy comes after the reply, when the client may already have asked for
// the next setting.  A copy within the quiet time is dropped; the window that
// remains is what is later than that.
std::vector<Reply> twice(const std::string &req, int reply_ms, int copy_ms) {
  std::string r = ">value of " + req.substr(1);
  return {{r, Reply::kServer, reply_ms}, {r, Reply::kServer, reply_ms + copy_ms}};
}

// The start-up's reads against servers that answer twice, some settings
// with the same value (a copy of one is then the right text for the other):
// answers at once (every copy comes after all the reads), late, and later
// than the quiet time; copies at once and up to nearly the quiet time late.
TEST_F(SyscfgTest, CopiesOfRepliesWithinTheQuietTimeAreNeverTakenForTheNext) {
  const std::map<std::string, std::string> values = {
      {"TELPORT", "4"}, {"VOK_SVR", "127.0.0.1:56011"}, {"VOK_ID", "1"}, {"VOK_KEY", "k"},
      {"RMSIM", "1"},   {"AFTER", "4"}};
  struct Case {
    int reply_ms, copy_ms;
    bool twice;
  } cases[] = {{10, 0, true}, {10, 2, true},  {10, 10, true}, {10, 40, true},
               {0, 2, true},  {80, 2, true},  {0, 0, false},  {10, 0, false}};
  for (const Case &c : cases) {
    StandIn server([&](const std::string &req) -> std::vector<Reply> {
      std::string r = ">" + values.at(req.substr(1));
      std::vector<Reply> out = {{r, Reply::kServer, c.reply_ms}};
      if (c.twice) out.push_back({r, Reply::kServer, c.reply_ms + c.copy_ms});
      return out;
    });
    for (const char *n : {"TELPORT", "VOK_SVR", "VOK_ID", "VOK_KEY", "RMSIM", "AFTER"}) {
      const char *v = getsyscfg(n);
      std::string what = std::string(n) + ", reply after " + std::to_string(c.reply_ms) + " ms, copy " +
                         (c.twice ? std::to_string(c.copy_ms) + " ms after it" : "none");
      ASSERT_NE(v, nullptr) << what;
      EXPECT_EQ(std::string(v), values.at(n)) << what;
    }
    ASSERT_TRUE(server.wait_done(6));
    EXPECT_EQ(server.requests().size(), 6u);
  }
}

// Two copies of different texts and no answer: neither is taken for it.
// The answer that comes later is dropped, and the next read gets its own.
TEST_F(SyscfgTest, CopiesOfTwoTextsAreNoAnswer) {
  StandIn server([](const std::string &req) -> std::vector<Reply> {
    if (req == "?A") return {{">a"}};
    if (req == "?B") return {{">b"}};
    if (req == "?C") return {{">a"}, {">b"}, {">c", Reply::kServer, 300}};
    return {{">value of " + req.substr(1)}};
  });
  ASSERT_STREQ(getsyscfg("A"), "a");
  ASSERT_STREQ(getsyscfg("B"), "b");
  EXPECT_EQ(getsyscfg("C"), nullptr);
  const char *v = getsyscfg("D");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "value of D");
}

TEST_F(SyscfgTest, QuietTimeCanBeChangedAndIsSpentOnlyOnARepeatedText) {
  StandIn server(plain_server);
  syscfg_set_quiet(5);
  long long t0 = now_ms();
  // Every answer repeats the one before: each waits for the quiet time.
  for (int i = 0; i < 10; i++) ASSERT_STREQ(getsyscfg("TELPORT"), "4");
  EXPECT_LT(now_ms() - t0, 10 * SYSCFG_QUIET_MS / 2) << "waited the default quiet time";
  syscfg_set_quiet(SYSCFG_QUIET_MS);
  // An answer of a text not seen lately costs nothing.
  t0 = now_ms();
  ASSERT_NE(getsyscfg("VOK_SVR"), nullptr);
  EXPECT_LT(now_ms() - t0, SYSCFG_QUIET_MS);
}

// Anyone may bind the server's path while the server is away: only a
// socket owned by root (or this process's user) is believed.
TEST_F(SyscfgTest, ServerFileOwnedBySomeoneElseIsNotTrusted) {
  setenv("TELPORT", "from-env", 1);
  struct Case {
    const char *what;
    std::function<void()> make;
    const char *said;
  } cases[] = {
      {"a socket of uid 65534",
       [] {
         int s = unix_bind(kServerPath);
         ASSERT_GE(s, 0);
         ASSERT_EQ(chown(kServerPath, 65534, 65534), 0);
         // Kept open: it would answer if asked.
       },
       "is owned by uid 65534, not by root or uid 0: not trusted"},
      {"a directory", [] { ASSERT_EQ(mkdir(kServerPath, 0755), 0); }, "is not a socket: not trusted"},
      {"a link of uid 65534",
       [] {
         ASSERT_EQ(symlink("/tmp/.syscfg-real", kServerPath), 0);
         ASSERT_EQ(lchown(kServerPath, 65534, 65534), 0);
       },
       "is owned by uid 65534, not by root or uid 0: not trusted"},
      // The link is root's, the socket it leads to (the genuine server,
      // which would answer) is not: the socket's owner decides too.
      {"a link of root's to a socket of uid 65534",
       [] {
         ASSERT_EQ(chown("/tmp/.syscfg-real", 65534, 65534), 0);
         ASSERT_EQ(symlink("/tmp/.syscfg-real", kServerPath), 0);
       },
       "is owned by uid 65534, not by root or uid 0: not trusted"},
  };
  for (const auto &c : cases) {
    StandIn real(plain_server);  // a genuine server, moved aside
    ASSERT_EQ(rename(kServerPath, "/tmp/.syscfg-real"), 0);
    c.make();
    StderrCapture err;
    for (int i = 0; i < 3; i++) {
      const char *v = getsyscfg("TELPORT");
      ASSERT_NE(v, nullptr) << c.what;
      EXPECT_STREQ(v, "from-env") << c.what;
    }
    std::string text = err.text();
    EXPECT_NE(text.find("configuration server /tmp/.syscfg-server " + std::string(c.said) +
                        "; the settings come from the environment\n"),
              std::string::npos)
        << c.what << ": " << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what << ": said more than once: " << text;
    EXPECT_TRUE(real.requests().empty()) << c.what;
    // The genuine server back at its path is believed again.
    if (rmdir(kServerPath) != 0) unlink(kServerPath);
    ASSERT_EQ(chown("/tmp/.syscfg-real", 0, 0), 0);
    ASSERT_EQ(rename("/tmp/.syscfg-real", kServerPath), 0);
    const char *v = getsyscfg("TELPORT");
    ASSERT_NE(v, nullptr) << c.what;
    EXPECT_STREQ(v, "4") << c.what;
  }
  // A link owned by root to a root socket is the server.
  {
    StandIn real(plain_server);
    ASSERT_EQ(rename(kServerPath, "/tmp/.syscfg-real"), 0);
    ASSERT_EQ(symlink("/tmp/.syscfg-real", kServerPath), 0);
    const char *v = getsyscfg("TELPORT");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "4");
    unlink(kServerPath);
    unlink("/tmp/.syscfg-real");
  }
  unsetenv("TELPORT");
}

// Another socket that holds the client's name would get the server's
// replies: the server then counts as unreachable, said once.
TEST_F(SyscfgTest, TakenClientNameCountsAsUnreachable) {
  test_support::child_result r = test_support::run_child([] {
    StandIn server(plain_server);
    setenv("TELPORT", "from-env", 1);
    char name[30] = {};
    snprintf(name + 1, sizeof name - 1, ".syscfg-client-%d", (int)getpid());
    // The inherited client socket carries the parent's name: make the
    // client open its own, which finds the name taken.
    if (syscfg_link_fd() >= 0) close(syscfg_link_fd());
    getsyscfg("TELPORT");  // the send on the closed socket fails
    int holder = unix_bind(name);
    if (holder < 0) return 2;
    for (int i = 0; i < 3; i++) {
      const char *v = getsyscfg("TELPORT");
      if (!v || strcmp(v, "from-env") != 0) return 3;
    }
    close(holder);
    // Free again: the server is asked.
    const char *v = getsyscfg("TELPORT");
    if (!v || strcmp(v, "4") != 0) return 4;
    return 42;
  }, test_support::ChildEnd::kImmediate);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
  size_t at = r.err.find("configuration client name @.syscfg-client-");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" is taken by another socket: the configuration server counts as unreachable\n", at),
            std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("is taken", r.err.find("is taken") + 1), std::string::npos)
      << "said more than once: " << r.err;
}

// A stop asked for while a read waits on a silent server ends the wait at
// once; the read gives nothing (not the environment's value), and so does
// every later one while the stop is pending.
TEST_F(SyscfgTest, BreakDescriptorEndsTheWaitsAtOnce) {
  StandIn server([](const std::string &) -> std::vector<Reply> { return {}; });
  setenv("SILENT", "from-env", 1);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  syscfg_set_break(p[0]);
  std::thread later([&] {
    usleep(200 * 1000);
    if (write(p[1], "x", 1) != 1) ADD_FAILURE();
  });
  long long t0 = now_ms();
  EXPECT_EQ(getsyscfg("SILENT"), nullptr);
  long long took = now_ms() - t0;
  later.join();
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 600) << "the wait went on after the break";
  EXPECT_TRUE(syscfg_broken());
  t0 = now_ms();
  EXPECT_EQ(getsyscfg("TELPORT"), nullptr);
  EXPECT_EQ(setsyscfg("A", "1"), -1);
  EXPECT_LT(now_ms() - t0, 50);
  EXPECT_EQ(server.requests().size(), 1u) << "sent while the stop was pending";
  syscfg_set_break(-1);
  close(p[0]);
  close(p[1]);
  EXPECT_FALSE(syscfg_broken());
  unsetenv("SILENT");
}

TEST_F(SyscfgTest, TooLongNamesAreRefusedUnsent) {
  StandIn server(plain_server);
  std::string n32(32, 'N');
  std::string n33(33, 'N');
  setenv(n33.c_str(), "env", 1);
  EXPECT_EQ(getsyscfg(n33.c_str()), nullptr);
  EXPECT_EQ(get_syscfg("%s", n33.c_str()), nullptr);
  unsetenv(n33.c_str());
  const char *v = getsyscfg(n32.c_str());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v), "value of " + n32);
  ASSERT_EQ(server.requests().size(), 1u) << "nothing sent for the long names";
  EXPECT_EQ(server.requests()[0], "?" + n32);
}

TEST_F(SyscfgTest, WriteSetting) {
  StandIn server(plain_server);
  EXPECT_EQ(setsyscfg("VOK_SVR", "10.0.0.1:56011"), 0);
  EXPECT_EQ(setsyscfg("BAD", "x"), -1);
  EXPECT_EQ(setsyscfg("SILENT", "x"), 0) << "plain_server says !OK to any other write";
  // Too long for the exchange buffer: refused, nothing sent, nothing set.
  std::string big(600, 'z');
  EXPECT_EQ(setsyscfg("VOK_KEY", big.c_str()), -1);
  EXPECT_EQ(getenv("VOK_KEY"), nullptr);
  std::vector<std::string> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], "VOK_SVR=10.0.0.1:56011");
  EXPECT_EQ(reqs[1], "BAD=x");
  EXPECT_EQ(getenv("VOK_SVR"), nullptr) << "the environment is not touched while the server answers";
}

TEST_F(SyscfgTest, WriteWithoutAnswerFails) {
  StandIn server([](const std::string &) -> std::vector<Reply> { return {}; });
  EXPECT_EQ(setsyscfg("VOK_ID", "1"), -1);
  EXPECT_EQ(getenv("VOK_ID"), nullptr);
}

struct Seen {
  std::vector<std::pair<std::string, std::string>> items;
  int stop_after = -1;
};

int collect(void *user, const char *name, const char *value) {
  Seen *s = (Seen *)user;
  s->items.emplace_back(name, value);
  return (int)s->items.size() == s->stop_after;
}

std::vector<Reply> list_server(const std::string &req) {
  if (req == "%list")
    return {{">A=1"}, {">B=\"x y\"trailing"}, {"stray datagram"}, {">C=\"open"}, {"!OKAY"}, {">D="}, {"!OK"}};
  if (req == "%listbad") return {};
  return {{">after"}};
}

TEST_F(SyscfgTest, ListingWithQuotedValuesAndStrayReplies) {
  StandIn server(list_server);
  Seen seen;
  EXPECT_EQ(syscfg_enum(collect, &seen), 0);
  using P = std::pair<std::string, std::string>;
  std::vector<P> expect = {P("A", "1"), P("B", "x y"), P("C", "open"), P("D", "")};
  EXPECT_EQ(seen.items, expect);
  EXPECT_EQ(server.requests()[0], "%list");
}

TEST_F(SyscfgTest, StoppingCallbackStillReadsToTheEnd) {
  StandIn server(list_server);
  Seen seen;
  seen.stop_after = 1;
  EXPECT_EQ(syscfg_enum(collect, &seen), 0);
  ASSERT_EQ(seen.items.size(), 1u);
  EXPECT_EQ(seen.items[0].first, "A");
  const char *v = getsyscfg("X");  // the list was consumed: this answer is X's
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "after");
}

TEST_F(SyscfgTest, EntryWithoutEqualsAbandonsTheList) {
  StandIn server([](const std::string &req) -> std::vector<Reply> {
    if (req == "%list") return {{">A=1"}, {">BROKEN"}, {">C=3"}, {"!OK"}};
    return {{">x"}};
  });
  Seen seen;
  EXPECT_EQ(syscfg_enum(collect, &seen), -1);
  ASSERT_EQ(seen.items.size(), 1u);
  ASSERT_TRUE(server.wait_done(1));
  const char *v = getsyscfg("X");  // not ">C=3" left over from the list
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "x");
}

TEST_F(SyscfgTest, ListingWithoutEndMarkTimesOut) {
  StandIn server([](const std::string &) -> std::vector<Reply> { return {{">A=1"}}; });
  Seen seen;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(syscfg_enum(collect, &seen), -1);
  EXPECT_GE(seconds_since(t0), 0.95);
  EXPECT_EQ(seen.items.size(), 1u);
}

TEST_F(SyscfgTest, ServerCommands) {
  std::atomic<bool> ok{true};
  StandIn server([&](const std::string &) -> std::vector<Reply> { return {{ok ? "!OK" : "!FAIL"}}; });
  struct Case {
    int (*fn)(void);
    const char *wire;
  } cases[] = {{syscfg_apply, "%apply"}, {syscfg_save, "%save"}, {syscfg_reset, "%reset"}, {syscfg_reload, "%reload"}};
  for (const Case &c : cases) {
    ok = true;
    EXPECT_EQ(c.fn(), 0) << c.wire;
    ok = false;
    EXPECT_EQ(c.fn(), -1) << c.wire;
  }
  std::vector<std::string> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 8u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[2 * i], cases[i].wire);
    EXPECT_EQ(reqs[2 * i + 1], cases[i].wire);
  }
}

// ---- reads from inside the event loop -------------------------------------

struct Answer {
  std::string name;
  bool has = false;
  std::string value;
  long long at = 0;
};

// Query records with what their callbacks were given.
struct Queries {
  struct Slot {
    Queries *owner;
    struct syscfg_query q = {};
    std::string name;
  };
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Answer> answers;
  bool in_start = false;
  bool called_in_start = false;

  static void done(void *user, const char *value) {
    Slot *s = (Slot *)user;
    Queries *o = s->owner;
    if (o->in_start) o->called_in_start = true;
    Answer a{s->name, value != nullptr, value ? value : "", now_ms()};
    o->answers.push_back(a);
  }
  Slot *start(const std::string &name) {
    slots.push_back(std::make_unique<Slot>());
    Slot *s = slots.back().get();
    s->owner = this;
    s->name = name;
    in_start = true;
    int r = syscfg_query_start(&s->q, name.c_str(), done, s);
    in_start = false;
    EXPECT_EQ(r, 0) << name;
    return s;
  }
  bool wait_all(int ms) {
    return pump_until([&] { return answers.size() == slots.size(); }, ms);
  }
};

// Whether the client socket is still registered with the loop.
bool socket_watched() {
  int fd = syscfg_link_fd();
  return fd >= 0 && registered_sock_count(fd) > 0;
}

// Runs the loop until done() and returns the longest time one pass of it
// took (a pass that waits on a peer would show here).
long long longest_pass(const std::function<bool()> &done, int deadline_ms) {
  long long last = now_ms(), worst = 0;
  pump_until([&] {
    long long t = now_ms();
    worst = std::max(worst, t - last);
    last = t;
    return done();
  }, deadline_ms);
  return worst;
}

TEST_F(SyscfgTest, QueriesAreServedInOrderEachWithItsOwnAnswer) {
  StandIn server([](const std::string &req) -> std::vector<Reply> {
    int delay = req == "?A" ? 1500 : req == "?C" ? 300 : 0;
    return {{">value of " + req.substr(1), Reply::kServer, delay}};
  });
  Queries qs;
  long long t0 = now_ms();
  for (const char *n : {"A", "B", "C", "D"}) qs.start(n);
  EXPECT_LT(now_ms() - t0, 50) << "starting the queries waited";
  long long worst = longest_pass([&] { return qs.answers.size() == 4; }, 8000);
  ASSERT_EQ(qs.answers.size(), 4u);
  EXPECT_LT(worst, 50) << "the loop was held up";
  EXPECT_FALSE(qs.called_in_start);
  const char *want[] = {nullptr, "value of B", "value of C", "value of D"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(qs.answers[i].name, std::string(1, (char)('A' + i))) << "out of order";
    EXPECT_EQ(qs.answers[i].has, want[i] != nullptr) << qs.answers[i].name;
    if (want[i]) {
      EXPECT_EQ(qs.answers[i].value, want[i]);
    }
  }
  EXPECT_GE(qs.answers[0].at - t0, 950) << "A's wait ended early";
  // B went out only after A's late reply was in.
  ASSERT_TRUE(server.wait_done(4));
  auto reqs = server.requests();
  auto times = server.request_times();
  ASSERT_EQ(reqs, (std::vector<std::string>{"?A", "?B", "?C", "?D"}));
  long long a_reply = 0;
  for (auto &[text, at] : server.replies_sent())
    if (text == ">value of A") a_reply = at;
  EXPECT_GE(times[1], a_reply);
  EXPECT_FALSE(socket_watched()) << "an idle client stays registered";
}

TEST_F(SyscfgTest, QueriesNeverWaitOnAHungServer) {
  struct Case {
    const char *what;
    bool reading;  // false: the server does not read its socket, whose queue is full
  } cases[] = {{"silent", true}, {"not reading", false}};
  for (const Case &c : cases) {
    StandIn server([](const std::string &) -> std::vector<Reply> { return {}; });
    int other = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (!c.reading) {
      server.set_reading(false);
      struct sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      strcpy(a.sun_path, kServerPath);
      while (sendto(other, "?X", 2, MSG_DONTWAIT, (struct sockaddr *)&a, sizeof a) == 2) {
      }
    }
    Queries qs;
    long long t0 = now_ms();
    qs.start("A");
    qs.start("B");
    EXPECT_LT(now_ms() - t0, 50) << c.what;
    long long worst = longest_pass([&] { return qs.answers.size() == 2; }, 6000);
    ASSERT_EQ(qs.answers.size(), 2u) << c.what;
    EXPECT_LT(worst, 50) << c.what << ": the loop was held up";
    for (auto &a : qs.answers) EXPECT_FALSE(a.has) << c.what;
    // Each waited its time, and no more than twice that.
    long long took = qs.answers[1].at - t0;
    EXPECT_GE(took, 1900) << c.what;
    EXPECT_LT(took, 4000) << c.what;
    auto reqs = server.requests();
    EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "?B"), 0) << c.what << ": sent behind an unanswered one";
    close(other);
  }
}

TEST_F(SyscfgTest, QueriesFallBackToTheEnvironmentFromTheLoop) {
  setenv("Q_SET", "env value", 1);
  unsetenv("Q_UNSET");
  Queries qs;
  qs.start("Q_SET");
  qs.start("Q_UNSET");
  EXPECT_TRUE(qs.answers.empty()) << "answered inside syscfg_query_start()";
  ASSERT_TRUE(qs.wait_all(1000));
  EXPECT_FALSE(qs.called_in_start);
  EXPECT_TRUE(qs.answers[0].has);
  EXPECT_EQ(qs.answers[0].value, "env value");
  EXPECT_FALSE(qs.answers[1].has);
  unsetenv("Q_SET");
}

TEST_F(SyscfgTest, CancelledQueryIsNotAnsweredAndItsLateReplyNotTaken) {
  StandIn server([](const std::string &req) -> std::vector<Reply> {
    return {{">value of " + req.substr(1), Reply::kServer, req == "?A" ? 300 : 0}};
  });
  Queries qs;
  Queries::Slot *a = qs.start("A");
  Queries::Slot *b = qs.start("B");
  Queries::Slot *c = qs.start("C");
  pump_until([&] { return !server.requests().empty(); }, 1000);
  syscfg_query_cancel(&a->q);  // under way: sent, unanswered
  syscfg_query_cancel(&b->q);  // queued
  EXPECT_FALSE(syscfg_query_busy(&a->q));
  EXPECT_FALSE(syscfg_query_busy(&b->q));
  EXPECT_TRUE(syscfg_query_busy(&c->q));
  ASSERT_TRUE(pump_until([&] { return !qs.answers.empty(); }, 3000));
  pump_until([] { return false; }, 100);
  ASSERT_EQ(qs.answers.size(), 1u);
  EXPECT_EQ(qs.answers[0].name, "C");
  EXPECT_TRUE(qs.answers[0].has);
  EXPECT_EQ(qs.answers[0].value, "value of C");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"?A", "?C"}));
}

TEST_F(SyscfgTest, QueriesDropCopiesWithinTheirQuietTime) {
  syscfg_query_set_quiet(15);
  StandIn server([](const std::string &req) { return twice(req, 0, 5); });
  Queries qs;
  const char *names[] = {"LINE1_GSM_STATUS", "LINE2_GSM_STATUS", "LINE3_GSM_STATUS", "LINE4_GSM_STATUS"};
  for (const char *n : names) qs.start(n);
  ASSERT_TRUE(qs.wait_all(5000));
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(qs.answers[i].name, names[i]);
    EXPECT_TRUE(qs.answers[i].has);
    EXPECT_EQ(qs.answers[i].value, std::string("value of ") + names[i]);
  }
  syscfg_query_set_quiet(SYSCFG_QUIET_MS);
}

// Equal answers, as a round of statuses gives: each one that repeats the
// one before is held for the quiet time on the client's timer, then given.
TEST_F(SyscfgTest, QueriesWithEqualAnswersAreAllAnswered) {
  syscfg_query_set_quiet(5);
  StandIn server([](const std::string &) -> std::vector<Reply> { return {{">LOGIN"}}; });
  Queries qs;
  const char *names[] = {"LINE1_GSM_STATUS", "LINE2_GSM_STATUS", "LINE3_GSM_STATUS", "LINE4_GSM_STATUS"};
  for (const char *n : names) qs.start(n);
  ASSERT_TRUE(qs.wait_all(5000));
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(qs.answers[i].name, names[i]);
    EXPECT_TRUE(qs.answers[i].has);
    EXPECT_EQ(qs.answers[i].value, "LOGIN");
  }
  EXPECT_EQ(server.requests().size(), 4u);
  syscfg_query_set_quiet(SYSCFG_QUIET_MS);
}

TEST_F(SyscfgTest, QueryRefusals) {
  StandIn server(plain_server);
  Queries qs;
  Queries::Slot *s = qs.start("TELPORT");
  EXPECT_EQ(syscfg_query_start(&s->q, "TELPORT", Queries::done, s), -1) << "busy record";
  struct syscfg_query other = {};
  std::string n33(33, 'N');
  EXPECT_EQ(syscfg_query_start(&other, n33.c_str(), Queries::done, s), -1);
  EXPECT_FALSE(syscfg_query_busy(&other));
  ASSERT_TRUE(qs.wait_all(2000));
  ASSERT_EQ(qs.answers.size(), 1u);
  EXPECT_EQ(qs.answers[0].value, "4");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"?TELPORT"});
}

}  // namespace

TEST_NS_MAIN(test_ns::private_tmp, "a private mount namespace")
