// The SIM server's guards on their own: the seq window, the copy table, the
// authentication rate and the gateway table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/sim_server/copies.h"
#include "tools/sim_server/gateways.h"
#include "tools/sim_server/rate.h"
#include "tools/sim_server/seq_window.h"

namespace vt::simsrv {
namespace {

using V = SeqWindow::Verdict;

struct Step {
  char what;  // 'L': a login; 's': SIM data with this seq
  int32_t seq;
  V want;
};

struct Case {
  const char *name;
  int32_t id;
  std::vector<Step> steps;
};

void run_case(const Case &c) {
  SeqWindow w;
  for (size_t i = 0; i < c.steps.size(); i++) {
    const Step &s = c.steps[i];
    if (s.what == 'L') {
      w.login();
      continue;
    }
    EXPECT_EQ(verdict_name(w.take(s.seq, c.id)), std::string(verdict_name(s.want)))
        << c.name << ", step " << i << " (seq " << s.seq << ")";
  }
}

TEST(SeqWindow, EachSeqIsActedUponOnce) {
  const Case cases[] = {
      {"a gateway counting up", 101,
       {{'L', 0, V::kFresh}, {'s', 0, V::kFresh}, {'s', 1, V::kFresh}, {'s', 2, V::kFresh}}},
      {"a seq again", 101, {{'s', 0, V::kFresh}, {'s', 1, V::kFresh}, {'s', 0, V::kReplayed},
                            {'s', 1, V::kReplayed}}},
      {"out of order inside the window", 101,
       {{'s', 10, V::kFresh}, {'s', 12, V::kFresh}, {'s', 11, V::kFresh}, {'s', 11, V::kReplayed}}},
      {"older than the window", 101,
       {{'s', 0, V::kFresh}, {'s', 300, V::kFresh}, {'s', 44, V::kReplayed}, {'s', 45, V::kFresh}}},
      {"a server started after the gateway", 101, {{'s', 5000, V::kFresh}, {'s', 5001, V::kFresh}}},
      // seq = id is the signature of every other type of the line.
      {"seq = id far from the counter", 101, {{'s', 0, V::kFresh}, {'s', 101, V::kIdEarly},
                                              {'s', 1, V::kFresh}}},
      {"seq = id at once on a new channel", 101, {{'s', 101, V::kIdEarly}}},
      {"seq = id when the counter is about to reach it", 101,
       {{'s', 97, V::kFresh}, {'s', 101, V::kFresh}, {'s', 101, V::kReplayed},
        {'s', 98, V::kFresh}, {'s', 102, V::kFresh}}},
      {"seq = id of a small id on a new channel", 2, {{'s', 0, V::kFresh}, {'s', 1, V::kFresh},
                                                      {'s', 2, V::kFresh}, {'s', 2, V::kReplayed}}},
      // A restart: the counter starts over after a login, once.
      {"a gateway restarting", 101,
       {{'L', 0, V::kFresh}, {'s', 0, V::kFresh}, {'s', 1, V::kFresh}, {'s', 2, V::kFresh},
        {'L', 0, V::kFresh}, {'s', 0, V::kRestarted}, {'s', 1, V::kFresh}, {'s', 0, V::kReplayed}}},
      {"a restart whose first request was lost", 101,
       {{'s', 0, V::kFresh}, {'s', 5, V::kFresh}, {'L', 0, V::kFresh}, {'s', 1, V::kRestarted},
        {'s', 2, V::kFresh}}},
      {"no restart without a login", 101, {{'s', 0, V::kFresh}, {'s', 1, V::kFresh},
                                           {'s', 0, V::kReplayed}}},
      {"a login then SIM data going on: no restart later", 101,
       {{'s', 0, V::kFresh}, {'s', 8, V::kFresh}, {'L', 0, V::kFresh}, {'s', 9, V::kFresh},
        {'s', 0, V::kReplayed}}},
      {"no restart from a large seq", 101,
       {{'s', 0, V::kFresh}, {'s', 4, V::kFresh}, {'s', 10, V::kFresh}, {'L', 0, V::kFresh},
        {'s', 4, V::kReplayed}, {'s', 0, V::kRestarted}}},
      {"the restarted session may use seq = id again", 3,
       {{'s', 0, V::kFresh}, {'s', 3, V::kFresh}, {'s', 4, V::kFresh}, {'L', 0, V::kFresh},
        {'s', 0, V::kRestarted}, {'s', 3, V::kFresh}, {'s', 3, V::kReplayed}}},
      {"the counter wrapping", 101,
       {{'s', 2147483646, V::kFresh}, {'s', 2147483647, V::kFresh}, {'s', -2147483647 - 1, V::kFresh},
        {'s', 2147483647, V::kReplayed}}},
  };
  for (const Case &c : cases) run_case(c);
}

TEST(SeqWindow, RemembersExactlyTheLast256) {
  SeqWindow w;
  for (int32_t s = 0; s < 1000; s += 2) ASSERT_EQ(w.take(s, 7777), V::kFresh) << s;
  // The odd ones inside the window are still fresh, the ones below not.
  EXPECT_EQ(w.take(998 - 255, 7777), V::kFresh);
  EXPECT_EQ(w.take(998 - 255, 7777), V::kReplayed);
  EXPECT_EQ(w.take(998 - 257, 7777), V::kReplayed);
  for (int32_t s = 998 - 254; s < 998; s += 2) EXPECT_EQ(w.take(s, 7777), V::kReplayed) << s;
}

TEST(CopyTable, TellsTheCopyWithinTheWindow) {
  CopyTable t;
  std::vector<uint8_t> a = {1, 2, 3}, b = {1, 2, 4};
  uint64_t ha = datagram_hash(a), hb = datagram_hash(b);
  EXPECT_NE(ha, hb);
  EXPECT_FALSE(t.seen(ha, 1000));
  t.remember(ha, 1000);
  EXPECT_TRUE(t.seen(ha, 1020));
  EXPECT_FALSE(t.seen(hb, 1020));
  EXPECT_TRUE(t.seen(ha, 1000 + kCopyWindowMs));
  EXPECT_FALSE(t.seen(ha, 1001 + kCopyWindowMs));
  EXPECT_TRUE(t.seen(ha, 1000 + kLoginCopyWindowMs, kLoginCopyWindowMs));
  EXPECT_FALSE(t.seen(ha, 1001 + kLoginCopyWindowMs, kLoginCopyWindowMs));
  // Many others after it: a recent one is still told apart.
  for (int i = 0; i < 200; i++) {
    std::vector<uint8_t> d = {(uint8_t)i, (uint8_t)(i >> 8), 9};
    t.remember(datagram_hash(d), 2000 + i);
  }
  std::vector<uint8_t> last = {199, 0, 9};
  EXPECT_TRUE(t.seen(datagram_hash(last), 2220));
}

TEST(RateLimit, TenAMinuteInBurstsOfTen) {
  RateLimit r(Rate{10, 60});
  int64_t t = 5000;
  for (int i = 0; i < 10; i++) EXPECT_TRUE(r.take(t)) << i;
  EXPECT_FALSE(r.take(t));
  EXPECT_FALSE(r.take(t + 5999));
  EXPECT_TRUE(r.take(t + 6000));  // one token every 6 s
  EXPECT_FALSE(r.take(t + 6001));
  // A quiet hour fills the bucket to ten, not more.
  t += 3600 * 1000;
  for (int i = 0; i < 10; i++) EXPECT_TRUE(r.take(t)) << i;
  EXPECT_FALSE(r.take(t));
}

TEST(RateLimit, ParsesNOverM) {
  EXPECT_EQ(parse_rate("10/60")->count, 10);
  EXPECT_EQ(parse_rate("10/60")->seconds, 60);
  for (const char *bad : {"", "10", "/60", "10/", "0/60", "10/0", "x/y", "-1/5", "10/60/1"})
    EXPECT_FALSE(parse_rate(bad)) << bad;
}

uint32_t ip(const char *text) {
  struct in_addr a;
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

TEST(GatewayTable, ReadsLinesKeysAndNetworks) {
  char dir[] = "/tmp/gwtest.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string keyfile = std::string(dir) + "/key2", table = std::string(dir) + "/gateways";
  FILE *f = fopen(keyfile.c_str(), "w");
  fputs("second-key\n", f);
  fclose(f);
  f = fopen(table.c_str(), "w");
  fprintf(f, "# lines  key  networks\n\n101-108 key=first-key 10.1.0.0/16 192.168.5.7\n"
             "  201 key-file=%s 10.2.0.0/24\n", keyfile.c_str());
  fclose(f);
  GatewayTable t;
  std::string why;
  ASSERT_TRUE(t.read(table, &why)) << why;
  ASSERT_NE(t.find(101), nullptr);
  EXPECT_EQ(t.find(108)->key, "first-key");
  EXPECT_EQ(t.find(100), nullptr);
  EXPECT_EQ(t.find(109), nullptr);
  EXPECT_EQ(t.find(201)->key, "second-key");
  EXPECT_TRUE(t.find(101)->allows(ip("10.1.200.3")));
  EXPECT_TRUE(t.find(101)->allows(ip("192.168.5.7")));
  EXPECT_FALSE(t.find(101)->allows(ip("192.168.5.8")));
  EXPECT_FALSE(t.find(101)->allows(ip("10.2.0.1")));
  EXPECT_TRUE(t.find(201)->allows(ip("10.2.0.255")));
  EXPECT_FALSE(t.find(201)->allows(ip("10.2.1.0")));

  struct Bad {
    const char *text;
    const char *reason;
  } bad[] = {
      {"101 key=k\n", "no network"},
      {"101 10.0.0.0/8\n", "neither key="},
      {"101\n", "no key="},
      {"x key=k 10.0.0.0/8\n", "not a line id"},
      {"108-101 key=k 10.0.0.0/8\n", "not a line id"},
      {"101 key= 10.0.0.0/8\n", "empty key"},
      {"101 key=k 10.0.0.0/33\n", "not a network"},
      {"101 key=k 10.0.0/8\n", "not a network"},
      {"101-105 key=k 10.0.0.0/8\n105 key=j 10.0.0.0/8\n", "overlap"},
      {"101 key-file=/nonexistent/key 10.0.0.0/8\n", "cannot read the key file"},
      {"# nothing\n", "no gateway"},
  };
  for (const Bad &b : bad) {
    f = fopen(table.c_str(), "w");
    fputs(b.text, f);
    fclose(f);
    GatewayTable t2;
    EXPECT_FALSE(t2.read(table, &why)) << b.text;
    EXPECT_NE(why.find(b.reason), std::string::npos) << b.text << ": " << why;
  }
  unlink(table.c_str());
  unlink(keyfile.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace vt::simsrv
