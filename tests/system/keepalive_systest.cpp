// The 30-second keep-alive and the 10-second state report in real time
// (about 35 s of waiting: labelled slow).
#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

TEST_F(ServiceTest, KeepAliveEvery30sAndStateReportEvery10s) {
  lines = 2;
  launch();
  // launch() saw the login; its kernel stamp is the start of the period.
  int64_t login_us = 0;
  for (auto &d : server.history())
    if (d.from_port == port_of(1) && d.bytes == expected(1, T_LOGIN)) {
      login_us = d.t_us;
      break;
    }
  ASSERT_GT(login_us, 0);
  ASSERT_TRUE(tel_send(1, "MIDLE\n"));
  ASSERT_TRUE(tel_send(2, "MDOWN\n"));
  auto idle = wait_exact(1, expected(1, T_IDLE), ms(1000));
  ASSERT_TRUE(idle);
  ASSERT_TRUE(wait_exact(1, expected(1, T_IDLE), ms(1000)));  // its copy

  double tol = 300 * target().slack();
  // The idle state is repeated every 10 s.
  for (int k = 1; k <= 2; k++) {
    auto rep = wait_exact(1, expected(1, T_IDLE), 10000 + ms(2000));
    ASSERT_TRUE(rep) << "no repeated state report " << k;
    double at = (rep->t_us - idle->t_us) / 1000.0;
    EXPECT_GE(at, 10000.0 * k - 5) << "report " << k;
    EXPECT_LE(at, 10000.0 * k + tol * k) << "report " << k;
    auto copy = wait_exact(1, expected(1, T_IDLE), ms(1000));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(is_copy_pair(*rep, *copy));
  }

  // The keep-alive of line 1, 30 s after its login, with its copy.
  int64_t left_ms = 30000 + (int64_t)tol - (now_us() - login_us) / 1000;
  auto ka = wait_exact(1, expected(1, T_KEEPALIVE), (int)std::max<int64_t>(left_ms, 0) + ms(1000));
  ASSERT_TRUE(ka) << "no keep-alive";
  double at = (ka->t_us - login_us) / 1000.0;
  EXPECT_GE(at, 29995.0);
  EXPECT_LE(at, 30000.0 + tol);
  auto copy = wait_exact(1, expected(1, T_KEEPALIVE), ms(1000));
  ASSERT_TRUE(copy);
  EXPECT_TRUE(is_copy_pair(*ka, *copy));
  EXPECT_TRUE(wait_tel(1, "MSTATE\n", ms(1000)));
  EXPECT_NE(wait_log(": cli101 down=0\n", ms(1000)), std::string::npos);
  EXPECT_NE(wait_log(": cli101 keepalive\n", ms(1000)), std::string::npos);

  // Line 2 is down: its tick logs and tells the telephony process, but
  // sends nothing to the server.
  EXPECT_NE(wait_log(": cli102 down=1\n", ms(2000)), std::string::npos);
  EXPECT_TRUE(wait_tel(2, "MSTATE\n", ms(1000)));
  EXPECT_EQ(svc.err().find(": cli102 keepalive\n"), std::string::npos);
  expect_no_dgram(ms(500), of_type(2, T_KEEPALIVE), "keep-alive while down");
}

}  // namespace
