// The module monitor (mmon.cpp): its status checks, its period and the
// restart it asks for when a registered module stays quiet, on a channel
// with stand-in peers inside private mount and network namespaces.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/callback.h"
#include "app/channels.h"
#include "app/cli.h"
#include "app/mmon.h"
#include "app/proto.h"
#include "app/resolver.h"
#include "app/server_lookup.h"
#include "app/uart.h"
#include "lib/app/options.h"
#include "lib/log/log.h"
#include "lib/util/utils.h"
#include "tests/unit/channel_fixture.h"
#include "tests/unit/cli_test_support.h"
#include "tests/unit/hex_bytes.h"
#include "tests/unit/ns_main.h"
#include "tests/unit/test_ns.h"

using namespace clitest;

namespace {

TEST_F(ManualTime, RegstartThenQuietMonitorGivesMhrbAfter480s) {
  Channel ch(16);
  ASSERT_NE(ch.c->mmon_link, nullptr);
  setenv("LINE16_GSM_STATUS", "NOSIM", 1);
  // Keep the checks from running, as continuous SIM traffic would.
  ch.c->mmon_link->check_timer->period = 100000000;
  start_timer(ch.c->mmon_link->check_timer, -1);
  run(10, [](int) {});
  ch.clear();
  ch.tel.send("REGSTART\n");
  ASSERT_TRUE(pump_until([&] { return timer_armed(ch.c->mmon_link->reboot_timer); }, 3000));
  EXPECT_EQ(ch.c->mmon_link->reboot_timer->period, 480000);
  std::vector<int> mhrb;
  auto look = [&](int t) {
    for (auto &l : ch.tel.take())
      if (l == "MHRB\n") mhrb.push_back(t);
  };
  for (int s = 0; s < 1700; s++) {
    ManualClock::advance_ms(1000);
    _app_schedule();
    look(s + 1);
  }
  ASSERT_EQ(mhrb.size(), 2u);
  EXPECT_EQ(mhrb[0], 480);
  EXPECT_EQ(mhrb[1], 1680);
  // MLOGOUT puts the period back to 1200000 ms.
  ch.tel.send("REGSTART\n");
  ch.tel.send("MLOGOUT\n");
  ASSERT_TRUE(pump_until([&] { return ch.c->mmon_link->reboot_timer->period == 1200000; }, 3000));
  ch.tel.send("MLOGIN\n");
  ASSERT_TRUE(pump_until([&] { return !timer_armed(ch.c->mmon_link->reboot_timer); }, 3000));
  unsetenv("LINE16_GSM_STATUS");
}

// A SIM request, or a command that changes the module's state, restarts
// the check's period: the status is read a whole period after it, not when
// the period that was running ends.
TEST_F(ManualTime, SimRequestsAndStateCommandsPutTheCheckBack) {
  enum class What { kNothing, kSimRequest, kPowerOff };
  struct Case {
    What what;
    int at_ms;    // when it comes, from the period's start
    int want_ms;  // when the status read asks for the restart
  } cases[] = {{What::kNothing, 0, 10000},
               // Unanswered: its three resends, 400 ms apart, restart it too.
               {What::kSimRequest, 4000, 15200},
               {What::kPowerOff, 6500, 16500},
               {What::kSimRequest, 9900, 21100}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.at_ms);
    Channel ch(28);
    ASSERT_NE(ch.c->mmon_link, nullptr);
    setenv("LINE28_GSM_STATUS", "NOSIM", 1);
    start_timer(ch.c->mmon_link->check_timer, -1);
    int msrb = -1;
    for (int t = 100; t <= 25000 && msrb < 0; t += 100) {
      ManualClock::advance_ms(100);
      if (t == k.at_ms && k.what == What::kSimRequest) {
        const unsigned char request[] = {0xA0, 0xA4, 0x00, 0x00, 0x02};
        start_sim_request(ch.c, request, sizeof request);
      }
      if (t == k.at_ms && k.what == What::kPowerOff) {
        unsigned char buf[PROTO_MAX_DATAGRAM];
        int n = proto_build(buf, ch.c->id, MSG_SIM_POWER_OFF, ch.c->id, "secret", nullptr, 0);
        handle_net_msg(ch.c, buf, n);
      }
      _app_schedule();
      for (auto &l : ch.tel.take())
        if (l == "MSRB\n") msrb = t;
    }
    EXPECT_GE(msrb, k.want_ms);
    EXPECT_LE(msrb, k.want_ms + 200);
    unsetenv("LINE28_GSM_STATUS");
  }
}

TEST(Monitor, StatusChecks) {
  Channel ch(27);
  ch.settle(60);
  struct mmon *m = ch.c->mmon_link;
  ASSERT_NE(m, nullptr);
  struct Case {
    const char *status;  // null: unset
    const char *line;    // expected from check, null: none
  } cases[] = {{"LOGIN", nullptr}, {"login", "MSRB\n"}, {nullptr, nullptr}, {"NOSIM", "MSRB\n"}};
  for (const Case &k : cases) {
    if (k.status) setenv("LINE27_GSM_STATUS", k.status, 1);
    else unsetenv("LINE27_GSM_STATUS");
    stop_timer(m->reboot_timer);
    ch.clear();
    module_state_moning(m);
    ch.settle(20);
    if (k.line) {
      ASSERT_EQ(ch.lines.size(), 1u) << k.status;
      EXPECT_EQ(ch.lines[0], k.line);
      EXPECT_TRUE(timer_armed(m->reboot_timer));
    } else {
      EXPECT_TRUE(ch.lines.empty()) << (k.status ? k.status : "unset");
      EXPECT_FALSE(timer_armed(m->reboot_timer));
    }
    EXPECT_TRUE(timer_armed(m->check_timer));
    // The later request: only while the module is still out.
    ch.clear();
    module_state_moning2(m);
    ch.settle(20);
    EXPECT_EQ(ch.lines.size(), k.line ? 1u : 0u);
    if (k.line) {
      EXPECT_EQ(ch.lines[0], "MHRB\n");
    }
    EXPECT_EQ(timer_armed(m->reboot_timer), k.line != nullptr);
  }
  unsetenv("LINE27_GSM_STATUS");
}

TEST(Monitor, PeriodFromTheTimeoutOption) {
  EXPECT_EQ(mmon_period(), 10000);
  char prog[] = "vok_module", opt[] = "-t", val[] = "30";
  char *argv[] = {prog, opt, val, nullptr};
  ASSERT_GE(parse_cmdline(3, argv, vok_options), 0);
  EXPECT_EQ(mmon_period(), 30000);
}

// A round of the status reads of 256 lines, each with its quiet time, takes
// at most half the period: (period / 512) ms each, at least 1 and at most
// the start-up's 50 ms.
TEST(Monitor, QuietTimeOfTheStatusReadsFitsTheirRoundInThePeriod) {
  const int cases[][2] = {{1000, 1}, {2000, 3}, {10000, 19}, {25600, 50}, {86400000, 50}};
  for (const auto &c : cases) EXPECT_EQ(mmon_quiet_ms(c[0]), c[1]) << c[0];
}

}  // namespace

TEST_NS_MAIN(enter_channel_namespaces, "private namespaces")
