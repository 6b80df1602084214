// Gateway address detection against an echo-server stand-in: a thread with
// a real UDP socket on a loopback address of the test's own network
// namespace.  The cache's clock is the test's.
#include "lib/net/gateway.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/sockaddr.h"
#include "tests/unit/net_test_support.h"
#include "tests/unit/ns_main.h"
#include "tests/unit/test_ns.h"

using net_test::count_of;
using net_test::inet;
using net_test::sa;
using net_test::udp_bound;

namespace {

using Clock = std::chrono::steady_clock;

// The cached answer outlives a single test, so the tests expire it by moving this value forward
// instead of sleeping. It changes only where a test writes it, which makes the 60 and 61 second
// boundaries exact.
std::atomic<time_t> fake_now{1700000000};
time_t test_clock() { return fake_now.load(); }

// The reply an echo server gives: magic, address, port, and extra bytes.
std::string reply_for(const char *addr, int port, const std::string &magic = "ECHOGWADDRRP",
                      const std::string &tail = "") {
  // The reply is 12 bytes of magic, 4 of address and 2 of port, 18 in all without a tail. Address
  // and port are copied straight from the socket structure, so they stay in network byte order:
  // port 80 goes out as the bytes 0x00 0x50.
  struct sockaddr_in in = inet(addr, port);
  std::string r = magic;
  r.append((const char *)&in.sin_addr, 4);
  r.append((const char *)&in.sin_port, 2);
  return r + tail;
}

// Echo-server stand-in.  The responder decides, per request (counted from
// 0), what to send back; it gets the server socket and a second socket on
// another port of the same address.
class EchoServer {
 public:
  // One received datagram. The sender's port shows whether attempts share a socket, and the
  // arrival time is used to measure the gap between attempts.
  struct Request {
    std::string bytes;
    struct sockaddr_in from;
    Clock::time_point at;
  };
  using Responder =
      std::function<void(int server, int other, const struct sockaddr_in &to, int index)>;

  // Both sockets are bound before the thread starts, so a request sent straight after construction
  // waits in the socket's queue. If either bind fails no thread runs, hence a test must check ok()
  // before relying on answers.
  EchoServer(const char *addr, int port, Responder responder) : responder_(std::move(responder)) {
    sock_ = udp_bound(addr, port);
    other_ = udp_bound(addr, 0);
    if (sock_ >= 0 && other_ >= 0) thread_ = std::thread([this] { loop(); });
  }
  // The thread is joined before the sockets are closed, since loop() and the responder still use
  // them. The poll timeout in loop() bounds the wait for the join.
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sock_ >= 0) close(sock_);
    if (other_ >= 0) close(other_);
  }
  bool ok() const { return sock_ >= 0 && other_ >= 0; }
  // Returns a copy taken under the lock, so a test can walk the list while the thread goes on
  // adding to it.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t count() { return requests().size(); }

  // Answers every request with reply.
  static Responder always(const std::string &reply) {
    // The reply is captured by value because the responder outlives the caller's string, which is
    // often a temporary.
    return [reply](int server, int, const struct sockaddr_in &to, int) {
      sendto(server, reply.data(), reply.size(), 0, (const struct sockaddr *)&to, sizeof to);
    };
  }
  // Requests are still recorded here, as loop() stores each one before it calls the responder.
  static Responder silent() { return [](int, int, const struct sockaddr_in &, int) {}; }

 private:
  void loop() {
    while (!stop_) {
      struct pollfd p = {sock_, POLLIN, 0};
      // The 20 ms timeout lets the loop look at stop_ again even when no request arrives.
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      Request r;
      socklen_t len = sizeof r.from;
      ssize_t n = recvfrom(sock_, buf, sizeof buf, 0, (struct sockaddr *)&r.from, &len);
      if (n < 0) continue;
      r.bytes.assign(buf, (size_t)n);
      r.at = Clock::now();
      int index;
      {
        // The request is stored before the responder can answer it. A client that holds a reply is
        // therefore already counted, and tests may compare count() right after a successful call
        // without waiting. The index is the list's size before the push, so the first request is
        // 0.
        std::lock_guard<std::mutex> lock(mu_);
        index = (int)requests_.size();
        requests_.push_back(r);
      }
      // Called with the lock released, so a responder never holds up requests() or count().
      responder_(sock_, other_, r.from, index);
    }
  }

  Responder responder_;
  int sock_ = -1, other_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_set_clock(test_clock);
    gateway_set_probe(nullptr);
    // Whatever an earlier test cached has expired.
    fake_now += 100000;
    for (const char *v : {"ECHOSVR_ADDR", "GKADDR", "GATE_METRIC", "GATE_TIMEOUT"}) unsetenv(v);
  }
  // The clock and probe hooks are set through global functions, so they are put back here rather
  // than left in force after the test.
  void TearDown() override {
    gateway_set_clock(nullptr);
    gateway_set_probe(nullptr);
  }
  struct sockaddr_in dest_ = inet("198.51.100.20", 0);
  const struct sockaddr *dest() { return sa(&dest_); }
};

// Waits (with a deadline) until the stand-in has seen n requests, and
// checks that no more than n came.
bool wait_count(EchoServer &server, size_t n) {
  auto until = Clock::now() + std::chrono::seconds(2);
  while (server.count() < n && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return server.count() == n;
}

// A null address and a failed conversion both become "(null)", so a failed detection shows up as a
// readable mismatch instead of a crash.
std::string text_of(const struct sockaddr *addr) {
  const char *t = addr ? sock_ntop_host(addr, 0) : nullptr;
  return t ? t : "(null)";
}

TEST_F(Gateway, DefaultServerGetsTheRequestAndItsReplyIsTaken) {
  EchoServer server("127.0.0.1", 54210, EchoServer::always(reply_for("203.0.113.5", 80)));
  ASSERT_TRUE(server.ok());
  StderrCapture log;
  struct sockaddr *gw = echo_gateway_addr(nullptr, 16);
  ASSERT_NE(gw, nullptr) << log.text();
  EXPECT_EQ(gw->sa_family, AF_INET);
  EXPECT_EQ(text_of(gw), "203.0.113.5:80");
  // An IPv4 socket address is 16 bytes: family, port and address fill the first 8, and the padding
  // checked here is the rest.
  const unsigned char *zero = (const unsigned char *)gw + 8;
  for (int i = 0; i < 8; i++) EXPECT_EQ(zero[i], 0);

  std::vector<EchoServer::Request> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The comparison covers the length too, so a trailing null byte in the request would fail it.
  EXPECT_EQ(reqs[0].bytes, "ECHOGWADDRRQ");
  int from_port = ntohs(reqs[0].from.sin_port);
  EXPECT_GE(from_port, 5000);
  EXPECT_NE(log.text().find(": Echo addr: 127.0.0.1:54210\n\n"), std::string::npos)
      << log.text();
}

TEST_F(Gateway, LongerReplyIsCutAndDetectUsesTheEcho) {
  // This reply is 218 bytes long, 18 of content and 200 of filler, and carries the highest port
  // number.
  EchoServer server("127.0.0.1", 54210,
                    EchoServer::always(reply_for("192.0.2.44", 65535, "ECHOGWADDRRP",
                                                 std::string(200, 'x'))));
  ASSERT_TRUE(server.ok());
  bool probed = false;
  // The lambda below captures nothing, so it reaches the local flag through this static pointer.
  static bool *probed_flag = &probed;
  gateway_set_probe([](uint32_t, int, long, uint32_t *) {
    *probed_flag = true;
    return 0;
  });
  StderrCapture log;
  struct sockaddr *gw = detect_gateway_addr(dest(), 16);
  EXPECT_EQ(text_of(gw), "192.0.2.44:65535");
  EXPECT_FALSE(probed);
}

TEST_F(Gateway, CacheLivesSixtySecondsOnTheClock) {
  EchoServer server("127.0.0.1", 54210, EchoServer::always(reply_for("203.0.113.5", 80)));
  ASSERT_TRUE(server.ok());
  StderrCapture log;
  struct sockaddr *first = echo_gateway_addr(nullptr, 16);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(server.count(), 1u);

  fake_now += 60;  // at most 60 seconds: still the cache
  // The same pointer comes back on a hit and after a refresh, so callers share one stored address
  // that a later request overwrites.
  EXPECT_EQ(echo_gateway_addr(nullptr, 16), first);
  // A length of 8 is refused when the cache is empty, so success here shows that the cache is
  // looked at before the length.
  EXPECT_EQ(echo_gateway_addr(nullptr, 8), first);  // length not looked at then
  EXPECT_EQ(server.count(), 1u);

  fake_now += 1;  // 61 seconds: asked again
  EXPECT_EQ(echo_gateway_addr(nullptr, 16), first);
  EXPECT_EQ(server.count(), 2u);

  fake_now -= 3600;  // clock set back: the answer is not trusted
  EXPECT_NE(echo_gateway_addr(nullptr, 16), nullptr);
  EXPECT_EQ(server.count(), 3u);
  // The answer fetched after the clock went back is stored under the new, earlier time, so this
  // call is a hit and the count stays at 3.
  EXPECT_EQ(echo_gateway_addr(nullptr, 16), first);
  EXPECT_EQ(server.count(), 3u);
}

TEST_F(Gateway, ExpiredCacheIsClearedWhenTheNewRequestFails) {
  struct sockaddr *first;
  {
    EchoServer server("127.0.0.1", 54210, EchoServer::always(reply_for("203.0.113.5", 80)));
    ASSERT_TRUE(server.ok());
    first = echo_gateway_addr(nullptr, 16);
    ASSERT_NE(first, nullptr);
  }
  fake_now += 61;
  StderrCapture log;
  EXPECT_EQ(echo_gateway_addr(nullptr, 8), nullptr);  // length refused, cache gone
  EXPECT_NE(log.text().find("  FAILED: echo_gateway_addr(): gateway.cpp: "), std::string::npos);
  // The earlier pointer refers to the cache itself, so a family of 0 shows that the old address
  // was wiped, not merely withheld.
  EXPECT_EQ(first->sa_family, 0);
}

TEST_F(Gateway, ShortLengthWithEmptyCache) {
  StderrCapture log;
  EXPECT_EQ(echo_gateway_addr(nullptr, 8), nullptr);
  // A single failure line and no server address in the log mean the length is rejected before any
  // attempt is made.
  EXPECT_EQ(count_of(log.text(), "FAILED: echo_gateway_addr()"), 1) << log.text();
  EXPECT_EQ(log.text().find("Echo addr"), std::string::npos);
}

TEST_F(Gateway, EnvironmentChoosesTheServer) {
  struct Case {
    const char *echosvr;  // null: unset
    const char *gkaddr;
    const char *addr;
    int port;
  } cases[] = {
      {"127.0.0.9", nullptr, "127.0.0.9", 54210},
      {"127.0.0.9:7", nullptr, "127.0.0.9", 7},
      {"", "127.0.0.10:6000", "127.0.0.10", 6000},
      {nullptr, "127.0.0.11", "127.0.0.11", 54210},
      {"", "", "127.0.0.1", 54210},
      {"127.0.0.12:6001", "127.0.0.13", "127.0.0.12", 6001},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.addr);
    // Expires the previous case's answer, which would otherwise be returned without asking this
    // case's server.
    fake_now += 1000;
    if (c.echosvr) setenv("ECHOSVR_ADDR", c.echosvr, 1); else unsetenv("ECHOSVR_ADDR");
    if (c.gkaddr) setenv("GKADDR", c.gkaddr, 1); else unsetenv("GKADDR");
    EchoServer server(c.addr, c.port, EchoServer::always(reply_for("203.0.113.77", 1)));
    ASSERT_TRUE(server.ok());
    StderrCapture log;
    EXPECT_EQ(text_of(echo_gateway_addr(nullptr, 128)), "203.0.113.77:1") << log.text();
    EXPECT_EQ(server.count(), 1u);
  }
}

TEST_F(Gateway, BadServerTextsAreRefusedWithoutTraffic) {
  EchoServer server("127.0.0.1", 54210, EchoServer::always(reply_for("203.0.113.5", 80)));
  ASSERT_TRUE(server.ok());
  // Over-long texts are refused, not cut (a cut could change the port).
  const std::string too_long = "127.0.0.1:54210" + std::string(17, ' ');  // 32 characters
  const std::string too_long_bare = "127.0.0.1" + std::string(17, ' ');   // 26 + ":54210"
  for (const char *text :
       {"localhost", "127.0.0.1:99999", "127.0.0.1:", too_long.c_str(), too_long_bare.c_str()}) {
    setenv("ECHOSVR_ADDR", text, 1);
    StderrCapture log;
    EXPECT_EQ(echo_gateway_addr(nullptr, 16), nullptr) << text;
    EXPECT_NE(log.text().find(": echo server address is not correct.\n"), std::string::npos)
        << text << log.text();
  }
  // A text of 31 characters is used.
  const std::string fits = "127.0.0.1:54210" + std::string(16, ' ');
  setenv("ECHOSVR_ADDR", fits.c_str(), 1);
  StderrCapture log;
  EXPECT_EQ(text_of(echo_gateway_addr(nullptr, 16)), "203.0.113.5:80") << log.text();
  // The count covers the whole test: the one request belongs to the accepted text, so the refused
  // ones sent nothing.
  EXPECT_EQ(server.count(), 1u);
}

TEST_F(Gateway, SilentServerEightAttemptsThenTheProbeFails) {
  EchoServer server("127.0.0.1", 54210, EchoServer::silent());
  ASSERT_TRUE(server.ok());
  StderrCapture log;
  auto start = Clock::now();
  // With no probe set by the test, the fallback after the echo attempts fails as well, which gives
  // the "failed: -1" line checked below.
  EXPECT_EQ(detect_gateway_addr(dest(), 16), nullptr);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::string text = log.text();
  EXPECT_EQ(count_of(text, "  FAILED: echo_gateway_addr(): gateway.cpp: "), 8) << text;
  EXPECT_NE(text.find("  trace_gateway_addr(): gateway.cpp: "), std::string::npos) << text;
  EXPECT_NE(text.find(": failed: -1\n"), std::string::npos) << text;
  // Eight attempts of about 250 ms make 2 s; the lower bound leaves a little room for timer
  // rounding.
  EXPECT_GE(secs, 1.95);
  EXPECT_LT(secs, 8.0);  // 2 s plus sends, on a busy machine or under qemu

  // The stand-in saw 8 requests from one socket, about 250 ms apart.
  ASSERT_TRUE(wait_count(server, 8));
  std::vector<EchoServer::Request> reqs = server.requests();
  for (size_t i = 1; i < reqs.size(); i++) {
    double gap = std::chrono::duration<double, std::milli>(reqs[i].at - reqs[i - 1].at).count();
    EXPECT_GE(gap, 200.0) << i;
    EXPECT_LT(gap, 1000.0) << i;
    // An unchanged source port shows that the attempts reuse one socket.
    EXPECT_EQ(reqs[i].from.sin_port, reqs[0].from.sin_port);
  }
  // A failed detection leaves the cache empty: the next call asks again.
  EXPECT_EQ(echo_gateway_addr(nullptr, 16), nullptr);
  // The second call makes its own eight attempts, bringing the total to 16.
  EXPECT_TRUE(wait_count(server, 16));
}

TEST_F(Gateway, OtherSendersAndOtherRepliesCountAsAttempts) {
  // Requests 0-3 get: a reply from another port, a reply with another
  // beginning, a reply too short for the port, a bare magic; request 4 the
  // real one.
  EchoServer server("127.0.0.1", 54210,
                    [](int sock, int other, const struct sockaddr_in &to, int index) {
                      std::string r;
                      int fd = sock;
                      switch (index) {
                        // The content is well formed and only the source port is wrong, so this
                        // reply can be rejected only by its sender.
                        case 0: r = reply_for("192.0.2.1", 1); fd = other; break;
                        case 1: r = reply_for("192.0.2.2", 2, "ECHOGWADDRRX"); break;
                        // 17 of the 18 bytes: the magic and address are whole, but the second byte
                        // of the port is missing.
                        case 2: r = reply_for("192.0.2.3", 3).substr(0, 17); break;
                        case 3: r = "ECHOGWADDRRP"; break;
                        default: r = reply_for("192.0.2.9", 9); break;
                      }
                      sendto(fd, r.data(), r.size(), 0, (const struct sockaddr *)&to, sizeof to);
                    });
  ASSERT_TRUE(server.ok());
  StderrCapture log;
  EXPECT_EQ(text_of(echo_gateway_addr(nullptr, 16)), "192.0.2.9:9") << log.text();
  // Each of the four bad replies uses up one attempt, and the fifth request gets the answer, still
  // within the limit of eight. Unlike silence, a rejected reply logs no failure line.
  EXPECT_EQ(server.count(), 5u);
  EXPECT_EQ(count_of(log.text(), "FAILED"), 0) << log.text();
}

TEST_F(Gateway, StrangerOnAnotherAddressIsIgnored) {
  // The stranger answers the requester's port from 127.0.0.2 whenever the
  // real server (which stays silent for the first request) is asked.
  struct sockaddr_in stranger_addr = inet("127.0.0.2", 54210);
  // Bound to the server's own port number on another address, so a check of the port alone would
  // let its replies through.
  int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(bind(stranger, sa(&stranger_addr), sizeof stranger_addr), 0);
  static int stranger_fd;
  stranger_fd = stranger;
  EchoServer server("127.0.0.1", 54210, [](int sock, int, const struct sockaddr_in &to, int index) {
    std::string fake = reply_for("192.0.2.66", 66);
    // Sent ahead of the real reply, so the client has to pass over the forged one even when both
    // are waiting.
    sendto(stranger_fd, fake.data(), fake.size(), 0, (const struct sockaddr *)&to, sizeof to);
    if (index >= 1) {
      std::string r = reply_for("192.0.2.9", 9);
      sendto(sock, r.data(), r.size(), 0, (const struct sockaddr *)&to, sizeof to);
    }
  });
  ASSERT_TRUE(server.ok());
  StderrCapture log;
  EXPECT_EQ(text_of(echo_gateway_addr(nullptr, 16)), "192.0.2.9:9") << log.text();
  // The exact number is left open: the stranger's reply to the second request may use up that
  // attempt before the real one is read, causing a further request.
  EXPECT_GE(server.count(), 2u);
  close(stranger);
}

// --- the probe ---------------------------------------------------------------

struct ProbeCall {
  uint32_t dest;
  int hops;
  long timeout;
  int calls;
} probe_call;

int recording_probe(uint32_t dest, int hops, long timeout, uint32_t *gateway) {
  // The right-hand side is built before the assignment, so the old call count is still there to be
  // raised by one.
  probe_call = {dest, hops, timeout, probe_call.calls + 1};
  *gateway = inet("192.0.2.254").sin_addr.s_addr;
  return 0;
}

TEST_F(Gateway, ProbeSettingsFromTheEnvironment) {
  gateway_set_probe(recording_probe);
  // The hop count is the metric plus one, so "3" gives 4, while unset and empty both give 1. At
  // 2147483647 it stays at INT_MAX instead of overflowing. An unset timeout means 3000, but an
  // empty one means 0.
  struct Case {
    const char *metric, *timeout;  // null: unset
    int hops;
    long want_timeout;
  } cases[] = {{nullptr, nullptr, 1, 3000}, {"3", "1500", 4, 1500}, {"", "", 1, 0},
               {"2147483647", "7", INT_MAX, 7}};
  for (const Case &c : cases) {
    if (c.metric) setenv("GATE_METRIC", c.metric, 1); else unsetenv("GATE_METRIC");
    if (c.timeout) setenv("GATE_TIMEOUT", c.timeout, 1); else unsetenv("GATE_TIMEOUT");
    // Clears the counter, so that exactly one probe call can be checked for each case.
    probe_call = {};
    StderrCapture log;
    // The destination's port, 77, must not turn up in the result, which is expected as a bare
    // address.
    struct sockaddr_in d = inet("198.51.100.20", 77);
    struct sockaddr *gw = trace_gateway_addr(sa(&d));
    ASSERT_NE(gw, nullptr);
    EXPECT_EQ(text_of(gw), "192.0.2.254");
    EXPECT_EQ(probe_call.calls, 1);
    EXPECT_EQ(probe_call.dest, d.sin_addr.s_addr);
    EXPECT_EQ(probe_call.hops, c.hops);
    EXPECT_EQ(probe_call.timeout, c.want_timeout);
    EXPECT_NE(log.text().find("  trace_gateway_addr(): gateway.cpp: "), std::string::npos);
    EXPECT_NE(log.text().find(": 192.0.2.254\n"), std::string::npos) << log.text();
  }
}

TEST_F(Gateway, DetectFallsBackToTheProbe) {
  gateway_set_probe(recording_probe);
  // The echo request has to go unanswered, so the address found can only be the one
  // recording_probe gives.
  setenv("ECHOSVR_ADDR", "127.0.0.1:54299", 1);  // nobody there
  StderrCapture log;
  struct sockaddr *gw = detect_gateway_addr(dest(), 16);
  EXPECT_EQ(text_of(gw), "192.0.2.254");
}

TEST_F(Gateway, BuiltInHookAndBadDestinations) {
  // An arbitrary marker: the built-in hook must report failure and leave the caller's value
  // untouched.
  uint32_t gw = 0x12345678;
  EXPECT_NE(get_gate_addr(inet("198.51.100.20").sin_addr.s_addr, 1, 3000, &gw), 0);
  EXPECT_EQ(gw, 0x12345678u);

  struct sockaddr_in d = inet("198.51.100.20");
  {
    StderrCapture log;
    EXPECT_EQ(trace_gateway_addr(sa(&d)), nullptr);
    EXPECT_NE(log.text().find(": failed: -1\n"), std::string::npos) << log.text();
  }
  // A destination that is not IPv4 is refused with a "FAILED" line, unlike the "failed: -1" of a
  // probe that ran and found nothing.
  struct sockaddr_un un;
  memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  StderrCapture log;
  EXPECT_EQ(trace_gateway_addr((struct sockaddr *)&un), nullptr);
  EXPECT_NE(log.text().find("  FAILED: trace_gateway_addr(): gateway.cpp: "), std::string::npos);
}

}  // namespace

// The tests bind fixed ports on several 127.0.0.x addresses, so a private network namespace keeps
// them from clashing with other programs or parallel test runs.
TEST_NS_MAIN(test_ns::private_tmp_and_net, "private namespaces")
