// End to end with the simulator programs of tools/: the configuration
// server, the SIM server with its virtual cards and the telephony process
// with its modules, around the service binary.  The simulators check the
// digests themselves and read whole SIM files through the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "tests/system/sys_proc.h"
#include "tests/system/sys_wire.h"
#include <gtest/gtest.h>

using namespace sys;

namespace {

#ifndef VOK_TOOLS_DIR
#define VOK_TOOLS_DIR ""
#endif

const std::string kKey = "peers-key-7d1c0";

class PeersTest : public ::testing::Test {
 protected:
  std::string tools = VOK_TOOLS_DIR;
  Process cfgsrv, simsrv, telsim, svc;

  void SetUp() override {
    if (tools.empty() || access((tools + "/vok-sim-server").c_str(), X_OK) != 0)
      GTEST_SKIP() << "simulator programs not built";
    ASSERT_EQ(access(target().bin.c_str(), X_OK), 0) << target().bin;
    mkdir("/tmp/peers", 0700);
    int fd = open("/tmp/peers/key", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, (kKey + "\n").data(), kKey.size() + 1), (ssize_t)kKey.size() + 1);
    close(fd);
  }

  void TearDown() override {
    svc.stop();
    telsim.stop();
    simsrv.stop();
    cfgsrv.stop();
    for (Process *p : {&svc, &telsim, &simsrv, &cfgsrv}) {
      EXPECT_EQ(p->err().find(kKey), std::string::npos) << "key in an error stream";
      EXPECT_EQ(p->out().find(kKey), std::string::npos) << "key in an output stream";
    }
    const std::string reports = sanitizer_reports();
    EXPECT_TRUE(reports.empty()) << "sanitizer report:\n" << reports;
    if (HasFailure()) {
      fprintf(stderr, "---- service ----\n%s\n---- sim server ----\n%s\n---- telephony ----\n%s\n",
              svc.err().c_str(), simsrv.out().c_str(), telsim.out().c_str());
    }
    unlink("/tmp/peers/sim.ctl");
    unlink("/tmp/peers/tel.ctl");
  }

  // The environment of the peers (host programs), and of the service
  // (service: perhaps emulated).
  static std::map<std::string, std::string> env(bool service = false) {
    std::map<std::string, std::string> e = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp/home"}};
    set_sanitizer_env(&e, service && target().emulated());
    if (target().emulated()) e["QEMU_LD_PREFIX"] = "/usr/arm-linux-gnueabi";
    return e;
  }

  // Sends one control command and returns the exit status of vok-ctl.
  int ctl(const std::string &sock, std::vector<std::string> words) {
    Process c;
    std::vector<std::string> argv = {tools + "/vok-ctl", sock};
    argv.insert(argv.end(), words.begin(), words.end());
    if (!c.run(argv, env())) return -1;
    return c.wait_exit(10000);
  }

  void start_peers(bool serial_mode) {
    mkdir("/tmp/home", 0755);
    std::vector<std::string> cfg_argv = {tools + "/vok-syscfg-server",
                                         "--set", "TELPORT=" + std::string(serial_mode ? "1" : "2"),
                                         "--set", "VOK_SVR=127.0.0.1:56011",
                                         "--set", "VOK_ID=1",
                                         "--set", "VOK_KEY=" + kKey,
                                         "--set", std::string("RMSIM=") + (serial_mode ? "1" : "2"),
                                         "--set", "LINE1_GSM_STATUS=LOGIN",
                                         "--set", "LINE2_GSM_STATUS=LOGIN"};
    ASSERT_TRUE(cfgsrv.run(cfg_argv, env()));
    ASSERT_TRUE(simsrv.run({tools + "/vok-sim-server", "--bind", "127.0.0.1", "--key-file",
                            "/tmp/peers/key", "--mode", serial_mode ? "serial" : "line",
                            "--control", "/tmp/peers/sim.ctl", "--no-stdin", "--events", "--quiet"},
                           env()));
    std::vector<std::string> tel_argv = {tools + "/vok-tel-sim", "--lines", serial_mode ? "1" : "2",
                                         "--control", "/tmp/peers/tel.ctl", "--no-stdin", "--events",
                                         "--quiet", "--boot", "contact"};
    if (serial_mode) {
      unlink("/tmp/peers/ptys");
      tel_argv.insert(tel_argv.end(), {"--serial", "--pty-file", "/tmp/peers/ptys"});
    }
    ASSERT_TRUE(telsim.run(tel_argv, env()));
    ASSERT_TRUE(wait_path("/tmp/.syscfg-server", 5000));
    ASSERT_TRUE(wait_path("/tmp/peers/sim.ctl", 5000));
    ASSERT_TRUE(wait_path("/tmp/peers/tel.ctl", 5000));
    if (serial_mode) {
      ASSERT_TRUE(wait_path("/tmp/peers/ptys", 5000));
      ASSERT_EQ(bind_ptys("/tmp/peers/ptys"), 1);
    }
  }

  int slack(int ms) { return (int)(ms * target().slack()); }
};

TEST_F(PeersTest, LineModeModulesReadTheirSimsThroughTheService) {
  start_peers(false);
  ASSERT_TRUE(svc.start({}, env(true)));
  // Both modules boot when the channel first speaks to them and read
  // ICCID, IMSI and run the algorithm through the service.
  EXPECT_NE(telsim.wait_out("boot line=1 ok=1", slack(15000)), std::string::npos);
  EXPECT_NE(telsim.wait_out("boot line=2 ok=1", slack(15000)), std::string::npos);
  EXPECT_NE(telsim.out().find("imsi=001010000000101"), std::string::npos);
  EXPECT_NE(telsim.out().find("imsi=001010000000102"), std::string::npos);
  // The server saw the logins with good digests and no bad one at all.
  EXPECT_NE(simsrv.wait_out("rx id=101", 2000), std::string::npos);
  EXPECT_NE(simsrv.out().find("name=login"), std::string::npos);
  EXPECT_EQ(simsrv.out().find("digest=bad"), std::string::npos) << simsrv.out();

  // A server command reaches the right module only.
  size_t mark = telsim.out().size();
  ASSERT_EQ(ctl("/tmp/peers/sim.ctl", {"send", "module-reboot", "102"}), 0);
  EXPECT_NE(telsim.wait_out("rx line=2 text=MSRB", slack(3000), mark), std::string::npos);
  EXPECT_EQ(telsim.out().find("rx line=1 text=MSRB", mark), std::string::npos);
  ASSERT_EQ(ctl("/tmp/peers/sim.ctl", {"send", "limits", "101", "-1", "3600"}), 0);
  EXPECT_NE(telsim.wait_out("rx line=1 text=MLIMITT-1,3600", slack(3000), mark), std::string::npos);
  ASSERT_EQ(ctl("/tmp/peers/sim.ctl", {"send", "net-check", "101"}), 0);
  EXPECT_NE(simsrv.wait_out("echo id=101 ok=1", slack(3000)), std::string::npos);

  // A lost answer: the service resends and the module still gets it.
  ASSERT_EQ(ctl("/tmp/peers/sim.ctl", {"drop", "1"}), 0);
  mark = telsim.out().size();
  ASSERT_EQ(ctl("/tmp/peers/tel.ctl", {"apdu", "1", "a0f2000016"}), 0);
  EXPECT_NE(telsim.wait_out("apdu line=1 cmd=a0f2000016 resp=", slack(5000), mark), std::string::npos);
  EXPECT_NE(svc.wait_err("cli 101 no response resend", slack(2000)), std::string::npos);

  // Module events become state reports the server accepts.
  ASSERT_EQ(ctl("/tmp/peers/tel.ctl", {"mbusy", "1"}), 0);
  EXPECT_NE(simsrv.wait_out("name=state-busy", slack(3000)), std::string::npos);
  ASSERT_EQ(ctl("/tmp/peers/tel.ctl", {"gexp", "2", "42"}), 0);
  EXPECT_NE(simsrv.wait_out("name=call-time", slack(3000)), std::string::npos);

  simsrv.stop();
  EXPECT_NE(simsrv.out().find("bad_digest=0"), std::string::npos) << simsrv.out();
  EXPECT_TRUE(svc.running());
}

TEST_F(PeersTest, SerialModeModuleBootsOverThePort) {
  start_peers(true);
  ASSERT_TRUE(svc.start({}, env(true)));
  EXPECT_NE(telsim.wait_out("boot line=1 ok=1", slack(20000)), std::string::npos);
  // The card's PPS answer reached the module rewritten to the default rate,
  // with a check byte the module accepts.
  EXPECT_NE(telsim.out().find("pps line=1 req=ff10947b resp=ff1011fe rewritten=1 pck_ok=1"),
            std::string::npos)
      << telsim.out();
  EXPECT_NE(telsim.out().find("imsi=001010000000101"), std::string::npos);
  EXPECT_EQ(simsrv.out().find("digest=bad"), std::string::npos);
  size_t mark = telsim.out().size();
  ASSERT_EQ(ctl("/tmp/peers/tel.ctl", {"mcue", "1"}), 0);
  EXPECT_NE(telsim.wait_out("4d435545", slack(3000), mark), std::string::npos) << "MCUE on the port";
  EXPECT_TRUE(svc.running());
}

}  // namespace
