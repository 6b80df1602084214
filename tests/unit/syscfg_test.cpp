// Settings client against a stand-in configuration server: a thread with a
// real Unix datagram socket on /tmp/.syscfg-server inside a private /tmp.
#include "lib/syscfg/syscfg.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ns_main.h"
#include "stderr_capture.h"
#include "test_ns.h"

namespace {

constexpr const char *kServerPath = "/tmp/.syscfg-server";

struct Reply {
  std::string text;
  enum Sender { kServer, kFilePeer, kAbstractLookalike, kUnbound } from = kServer;
};

using Script = std::function<std::vector<Reply>(const std::string &request)>;

// The stand-in server: answers each request with the datagrams its script
// returns, in order, and records what it received and from where.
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
    unlink(kServerPath);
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
  struct sockaddr_un last_sender(socklen_t *len) {
    std::lock_guard<std::mutex> lock(mu_);
    *len = last_len_;
    return last_from_;
  }

 private:
  void run() {
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      char buf[1024];
      struct sockaddr_un from = {};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
      if (n < 0) continue;
      std::string req(buf, (size_t)n);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
        last_from_ = from;
        last_len_ = flen;
      }
      for (const Reply &r : script_(req)) send_reply(r, from, flen);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++done_;
      }
      cv_.notify_all();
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
    sendto(s, r.text.data(), r.text.size(), 0, (const struct sockaddr *)&to, tolen);
    if (s != fd_) close(s);
  }

  Script script_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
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
  EXPECT_EQ(getsyscfg("MISSING"), nullptr) << "a non-'>' reply is no value, and no fall-back";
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
  unsetenv("TELPORT");
  EXPECT_EQ(getsyscfg("TELPORT"), nullptr);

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

TEST_F(SyscfgTest, SocketCreationFailureIsReportedAndFallsBack) {
  getsyscfg("TELPORT");  // no server: the client socket is closed again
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

TEST_F(SyscfgTest, SilentServerTimesOutWithoutFallBackThenRecovers) {
  StandIn server(plain_server);
  setenv("SILENT", "from-env", 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(getsyscfg("SILENT"), nullptr);
  double took = seconds_since(t0);
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 4.0);
  // The failed socket was closed: nothing is bound to the client name now.
  struct sockaddr_un client = {};
  client.sun_family = AF_UNIX;
  snprintf(client.sun_path + 1, sizeof client.sun_path - 1, ".syscfg-client-%d", (int)getpid());
  int probe = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(sendto(probe, "x", 1, 0, (struct sockaddr *)&client, sizeof client), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(probe);
  // The next request opens a new one under the same name.
  const char *v = getsyscfg("TELPORT");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "4");
  EXPECT_EQ(server.requests().size(), 2u);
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

}  // namespace

TEST_NS_MAIN(test_ns::private_tmp, "a private mount namespace")
