// The recommended deployment end to end: the gateway (the service, the
// telephony process and the configuration server) and the SIM server in
// network namespaces of their own, joined by a WireGuard tunnel over a
// shared outer network, with the firewall rules of the shipped example
// loaded in the gateway's namespace.  The tunnel is the userspace
// wireguard-go over /dev/net/tun, set up by wg-quick from the shipped
// example files with keys made for the run.  Everything lives in the test's
// own namespaces:
//
//   gw     192.0.2.1 (outer)   10.77.0.1 wg0    service, tel-sim, syscfg server
//   srv    192.0.2.10 (outer)  10.77.0.2 wg1    SIM server bound to 10.77.0.2
//   spoof  192.0.2.66 (outer), and the server's 10.77.0.2 as its own
//
// joined by a bridge in the test process's namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/system/sys_proc.h"
#include "tests/system/sys_wire.h"
#include <gtest/gtest.h>

using namespace sys;

namespace {

#ifndef VOK_TOOLS_DIR
#define VOK_TOOLS_DIR ""
#endif
#ifndef VOK_EXAMPLES_DIR
#define VOK_EXAMPLES_DIR ""
#endif

const std::string kKey = "vpn-key-51c3e0a";
const std::string kDir = "/tmp/vpn";
const char *const kNamespaces[] = {"gw", "srv", "spoof"};
constexpr double kSpeed = 10.0;  // the service's clock in the port-change case

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && isspace((unsigned char)s.back())) s.pop_back();
  return s;
}

// The first of the usual directories that holds the program, or "".
std::string program(const std::string &name) {
  for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The environment of the peers and tools (host programs), and of the
// service (service: perhaps emulated).
std::map<std::string, std::string> base_env(bool service = false) {
  std::map<std::string, std::string> e = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                          {"HOME", "/tmp/home"}};
  set_sanitizer_env(&e, service && target().emulated());
  if (target().emulated()) e["QEMU_LD_PREFIX"] = "/usr/arm-linux-gnueabi";
  return e;
}

std::vector<std::string> in_ns(const std::string &ns, std::vector<std::string> argv) {
  std::vector<std::string> a = {program("nsenter"), "--net=/run/netns/" + ns, "--"};
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

// Runs argv to its end: its exit status; its output and errors in *out.
int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
  Process p;
  if (!p.run(argv, base_env())) return -1;
  int rc = p.wait_exit(30000);
  if (out) *out = p.out() + p.err();
  return rc;
}

std::string replaced(std::string text, const std::map<std::string, std::string> &with) {
  for (auto &[from, to] : with)
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

// A UDP socket of the spoofer's namespace bound to the server's address and
// port (the test's own thread never leaves its namespace).
int spoofer_socket() {
  int fd = -1;
  std::thread t([&fd] {
    int ns = open("/run/netns/spoof", O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(56011);
    inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
    if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  });
  t.join();
  return fd;
}

bool send_to(int fd, const char *ip, uint16_t port, const Bytes &d) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return sendto(fd, d.data(), d.size(), 0, (struct sockaddr *)&a, sizeof a) == (ssize_t)d.size();
}

// Datagrams that reach fd within ms.
int received_within(int fd, int ms) {
  int n = 0;
  int64_t end = now_ms() + ms;
  for (int64_t left; (left = end - now_ms()) > 0;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)left) != 1) break;
    uint8_t buf[2048];
    if (recv(fd, buf, sizeof buf, 0) >= 0) n++;
  }
  return n;
}

size_t count_of(const std::string &text, const std::string &what, size_t from = 0) {
  size_t n = 0;
  for (size_t at = from; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

class VpnTest : public ::testing::Test {
 protected:
  std::string tools = VOK_TOOLS_DIR, examples = VOK_EXAMPLES_DIR;
  Process cfgsrv, simsrv, telsim, svc;
  bool made = false;

  // The wireguard-go daemons that wg-quick left, now the test's children.
  static std::vector<pid_t> daemons() {
    std::vector<pid_t> out;
    for (pid_t p : child_pids(getpid()))
      if (trimmed(read_file("/proc/" + std::to_string(p) + "/comm")) == "wireguard-go") out.push_back(p);
    return out;
  }

  void SetUp() override {
    if (tools.empty() || access((tools + "/vok-sim-server").c_str(), X_OK) != 0)
      GTEST_SKIP() << "simulator programs not built";
    for (const char *p : {"wireguard-go", "wg", "wg-quick", "nft", "nsenter", "ip", "setsid", "sysctl"})
      if (program(p).empty())
        GTEST_SKIP() << p << " is not installed (wireguard-go, wireguard-tools, nftables: "
                             "scripts/deps.sh)";
    // The sandbox's /dev has no TUN device: the machine's, when it has one.
    if (access("/dev/net/tun", F_OK) != 0 && access("/tmp/.hostdev/net/tun", F_OK) == 0) {
      mkdir("/dev/net", 0755);
      ASSERT_TRUE(bind_file("/tmp/.hostdev/net/tun", "/dev/net/tun")) << strerror(errno);
    }
    int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) GTEST_SKIP() << "no TUN device (/dev/net/tun): the userspace tunnel needs one";
    close(tun);
    ASSERT_EQ(access(target().bin.c_str(), X_OK), 0) << target().bin;
    ASSERT_EQ(access((examples + "/vok-module.nft").c_str(), R_OK), 0) << examples;
    // wg-quick leaves wireguard-go running on its own: as the subreaper the
    // test finds it among its children and ends it by its pid.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    mkdir(kDir.c_str(), 0700);
    mkdir("/tmp/home", 0755);
    made = true;
    ASSERT_NO_FATAL_FAILURE(make_networks());
    ASSERT_NO_FATAL_FAILURE(make_tunnel());
  }

  void TearDown() override {
    svc.stop();
    telsim.stop();
    simsrv.stop();
    cfgsrv.stop();
    const std::string reports = sanitizer_reports();
    EXPECT_TRUE(reports.empty()) << "sanitizer report:\n" << reports;
    if (HasFailure())
      fprintf(stderr, "---- service ----\n%s\n---- sim server ----\n%s\n---- telephony ----\n%s\n",
              svc.err().c_str(), simsrv.out().c_str(), telsim.out().c_str());
    if (!made) return;
    run(in_ns("gw", {program("wg-quick"), "down", kDir + "/wg0.conf"}));
    run(in_ns("srv", {program("wg-quick"), "down", kDir + "/wg1.conf"}));
    for (pid_t p : daemons()) {
      kill(p, SIGTERM);
      int64_t end = now_ms() + 5000;
      while (waitpid(p, nullptr, WNOHANG) == 0 && now_ms() < end) usleep(10000);
      if (kill(p, 0) == 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
    for (const char *ns : kNamespaces) run({program("ip"), "netns", "del", ns});
    run({program("ip"), "link", "del", "br0"});
    for (const char *f : {"gw.key", "gw.pub", "srv.key", "srv.pub", "wg0.conf", "wg1.conf", "sim.ctl",
                          "tel.ctl", "ptys", "key"})
      unlink((kDir + "/" + f).c_str());
    unlink("/tmp/.syscfg-server");
  }

  void ip(std::vector<std::string> words) {
    words.insert(words.begin(), program("ip"));
    std::string out;
    ASSERT_EQ(run(words, &out), 0) << words[1] << " " << words[2] << ": " << out;
  }

  // The outer network: a bridge here, one veth into each namespace.
  void make_networks() {
    const std::map<std::string, std::string> outer = {
        {"gw", "192.0.2.1"}, {"srv", "192.0.2.10"}, {"spoof", "192.0.2.66"}};
    ip({"link", "add", "br0", "type", "bridge"});
    ip({"link", "set", "br0", "up"});
    for (const char *ns : kNamespaces) {
      std::string n = ns;
      ip({"netns", "add", n});
      ip({"link", "add", n + "-wan", "type", "veth", "peer", "name", "br-" + n});
      ip({"link", "set", n + "-wan", "netns", n});
      ip({"link", "set", "br-" + n, "master", "br0", "up"});
      ip({"-n", n, "addr", "add", outer.at(n) + "/24", "dev", n + "-wan"});
      ip({"-n", n, "link", "set", n + "-wan", "up"});
      ip({"-n", n, "link", "set", "lo", "up"});
    }
    // The spoofer claims the server's tunnel address and sends to the
    // gateway's over the outer network.
    ip({"-n", "spoof", "addr", "add", "10.77.0.2/32", "dev", "lo"});
    ip({"-n", "spoof", "route", "add", "10.77.0.0/24", "via", "192.0.2.1"});
    // No kernel reverse-path filter in the gateway's namespace: what keeps
    // the spoofer out must be the rules of the example, nothing else.
    std::string out;
    ASSERT_EQ(run(in_ns("gw", {program("sysctl"), "-q", "-w", "net.ipv4.conf.all.rp_filter=0",
                               "net.ipv4.conf.default.rp_filter=0", "net.ipv4.conf.gw-wan.rp_filter=0"}),
                  &out),
              0)
        << out;
  }

  // Keys for this run, the example files with them, and wg-quick at both ends.
  void make_tunnel() {
    std::string out;
    ASSERT_EQ(run({"/bin/sh", "-c",
                   "umask 077; cd " + kDir + " && for end in gw srv; do wg genkey > $end.key && "
                   "wg pubkey < $end.key > $end.pub || exit 1; done"},
                  &out),
              0)
        << out;
    std::map<std::string, std::string> keys = {
        {"GATEWAY_PRIVATE_KEY", trimmed(read_file(kDir + "/gw.key"))},
        {"GATEWAY_PUBLIC_KEY", trimmed(read_file(kDir + "/gw.pub"))},
        {"SERVER_PRIVATE_KEY", trimmed(read_file(kDir + "/srv.key"))},
        {"SERVER_PUBLIC_KEY", trimmed(read_file(kDir + "/srv.pub"))}};
    // The server's end is named wg1: both ends' control sockets share this
    // machine's /run/wireguard.
    for (auto [from, to] : {std::pair<std::string, std::string>{"wireguard-gateway.conf", "wg0.conf"},
                            {"wireguard-server.conf", "wg1.conf"}}) {
      std::string text = read_file(examples + "/" + from);
      ASSERT_FALSE(text.empty()) << from;
      int fd = open((kDir + "/" + to).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      std::string conf = replaced(text, keys);
      ASSERT_EQ(write(fd, conf.data(), conf.size()), (ssize_t)conf.size());
      close(fd);
    }
    for (auto [ns, conf] : {std::pair<std::string, std::string>{"srv", "wg1.conf"}, {"gw", "wg0.conf"}}) {
      // In a session of its own: the end of the run's process group must not
      // take the daemon with it.
      std::vector<std::string> up = in_ns(ns, {program("wg-quick"), "up", kDir + "/" + conf});
      up.insert(up.begin(), {program("setsid"), "--wait"});
      ASSERT_EQ(run(up, &out), 0) << out;
    }
    EXPECT_EQ(daemons().size(), 2u) << "the userspace tunnel's daemons";
  }

  void load_rules() {
    std::string out;
    ASSERT_EQ(run(in_ns("gw", {program("nft"), "-f", examples + "/vok-module.nft"}), &out), 0) << out;
    ASSERT_EQ(run(in_ns("gw", {program("nft"), "list", "table", "ip", "vok"}), &out), 0) << out;
    EXPECT_NE(out.find("iifname != \"wg0\" drop"), std::string::npos) << out;
  }

  // vok-ctl in the peer's namespace: it takes its reply on an abstract
  // name, which is the namespace's own.
  int ctl(const std::string &sock, std::vector<std::string> words, std::string *out = nullptr) {
    std::vector<std::string> argv = {tools + "/vok-ctl", sock};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(in_ns(sock == kDir + "/sim.ctl" ? "srv" : "gw", argv), out);
  }

  // The peers, in their namespaces, and the service in the gateway's.
  void start(bool serial_mode, int lines, bool rules = true,
             const std::map<std::string, std::string> &svc_env = {},
             const std::vector<std::string> &svc_args = {}) {
    if (rules) {
      ASSERT_NO_FATAL_FAILURE(load_rules());
    }
    int fd = open((kDir + "/key").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, (kKey + "\n").data(), kKey.size() + 1), (ssize_t)kKey.size() + 1);
    close(fd);
    std::vector<std::string> cfg = {tools + "/vok-syscfg-server",
                                    "--set", "TELPORT=" + std::to_string(lines),
                                    "--set", "VOK_SVR=10.77.0.2:56011",
                                    "--set", "VOK_ID=1",
                                    "--set", "VOK_KEY=" + kKey,
                                    "--set", std::string("RMSIM=") + (serial_mode ? "1" : "2")};
    for (int l = 1; l <= lines; l++) cfg.insert(cfg.end(), {"--set", "LINE" + std::to_string(l) + "_GSM_STATUS=LOGIN"});
    ASSERT_TRUE(cfgsrv.run(in_ns("gw", cfg), base_env()));
    ASSERT_TRUE(simsrv.run(in_ns("srv", {tools + "/vok-sim-server", "--bind", "10.77.0.2", "--key-file",
                                         kDir + "/key", "--mode", serial_mode ? "serial" : "line",
                                         "--control", kDir + "/sim.ctl", "--no-stdin", "--events",
                                         "--quiet"}),
                           base_env()));
    std::vector<std::string> tel = {tools + "/vok-tel-sim", "--lines", std::to_string(lines),
                                    "--control", kDir + "/tel.ctl", "--no-stdin", "--events",
                                    "--quiet", "--boot", "contact"};
    if (serial_mode) tel.insert(tel.end(), {"--serial", "--pty-file", kDir + "/ptys"});
    ASSERT_TRUE(telsim.run(in_ns("gw", tel), base_env()));
    ASSERT_TRUE(wait_path("/tmp/.syscfg-server", 5000));
    ASSERT_TRUE(wait_path(kDir + "/sim.ctl", 5000)) << simsrv.err();
    ASSERT_TRUE(wait_path(kDir + "/tel.ctl", 5000));
    if (serial_mode) {
      ASSERT_TRUE(wait_path(kDir + "/ptys", 5000));
      ASSERT_EQ(bind_ptys(kDir + "/ptys"), lines);
    }
    std::map<std::string, std::string> env = base_env(true);
    env.insert(svc_env.begin(), svc_env.end());
    ASSERT_TRUE(svc.start(svc_args, env, {program("nsenter"), "--net=/run/netns/gw", "--"}));
  }

  // Waits until vok-ctl status shows every line answering; the last table.
  std::string wait_answering(int lines, int timeout_ms) {
    std::string out;
    int64_t end = now_ms() + timeout_ms;
    do {
      if (run(in_ns("gw", {tools + "/vok-ctl", "status"}), &out) == 0 && (int)count_of(out, " answering ") == lines) return out;
      usleep(200000);
    } while (now_ms() < end);
    return out;
  }

  static int slack(int ms) { return (int)(ms * target().slack()); }
};

// Line mode: the modules read their SIMs through the service and the
// tunnel, a server command reaches its module, and the status shows both
// lines answering; the server sees the gateway only at its tunnel address.
TEST_F(VpnTest, LineModeRelaysThroughTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(start(false, 2));
  EXPECT_NE(telsim.wait_out("boot line=1 ok=1", slack(20000)), std::string::npos);
  EXPECT_NE(telsim.wait_out("boot line=2 ok=1", slack(20000)), std::string::npos);
  EXPECT_NE(telsim.out().find("imsi=001010000000101"), std::string::npos);
  EXPECT_NE(telsim.out().find("imsi=001010000000102"), std::string::npos);
  EXPECT_NE(simsrv.out().find("rx id=101 from=10.77.0.1:50001 "), std::string::npos) << simsrv.out();
  EXPECT_NE(simsrv.out().find("rx id=102 from=10.77.0.1:50002 "), std::string::npos);
  EXPECT_EQ(simsrv.out().find("from=192.0.2."), std::string::npos) << "seen outside the tunnel";
  EXPECT_EQ(simsrv.out().find("digest=bad"), std::string::npos);
  size_t mark = telsim.out().size();
  ASSERT_EQ(ctl(kDir + "/sim.ctl", {"send", "module-reboot", "102"}), 0);
  EXPECT_NE(telsim.wait_out("rx line=2 text=MSRB", slack(3000), mark), std::string::npos);
  std::string status = wait_answering(2, slack(20000));
  EXPECT_EQ(count_of(status, " answering "), 2u) << status;
  EXPECT_NE(status.find("10.77.0.2:56011"), std::string::npos) << status;
  // The datagrams went through wireguard-go, both ways.
  std::string wg;
  ASSERT_EQ(run(in_ns("gw", {program("wg"), "show", "wg0", "transfer"}), &wg), 0) << wg;
  std::istringstream in(wg);
  std::string peer;
  long long rx = 0, tx = 0;
  in >> peer >> rx >> tx;
  EXPECT_GT(rx, 1000) << wg;
  EXPECT_GT(tx, 1000) << wg;
  EXPECT_TRUE(svc.running());
}

// Serial mode over the pseudo-terminals: the module boots through the
// service and the tunnel, and the control words reach its port.
TEST_F(VpnTest, SerialModeRelaysThroughTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(start(true, 1));
  EXPECT_NE(telsim.wait_out("boot line=1 ok=1", slack(20000)), std::string::npos);
  EXPECT_NE(telsim.out().find("pps line=1 req=ff10947b resp=ff1011fe rewritten=1 pck_ok=1"),
            std::string::npos)
      << telsim.out();
  EXPECT_NE(telsim.out().find("imsi=001010000000101"), std::string::npos);
  EXPECT_NE(simsrv.out().find("rx id=101 from=10.77.0.1:50001 "), std::string::npos) << simsrv.out();
  size_t mark = telsim.out().size();
  ASSERT_EQ(ctl(kDir + "/tel.ctl", {"mcue", "1"}), 0);
  EXPECT_NE(telsim.wait_out("4d435545", slack(3000), mark), std::string::npos) << "MCUE on the port";
  std::string status = wait_answering(1, slack(20000));
  EXPECT_EQ(count_of(status, " answering "), 1u) << status;
  EXPECT_TRUE(svc.running());
}

// A server that falls silent: after 300 s (of the service's clock, run ten
// times faster) the line moves to its next port, and the server, answering
// again, reaches it there through the tunnel and the rules.
TEST_F(VpnTest, PortChangeAfterSilenceGoesThroughTheTunnel) {
  if (target().emulated()) GTEST_SKIP() << "the clock of an emulated guest cannot be sped up";
  const char *lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (access(lib, R_OK) != 0) GTEST_SKIP() << "faketime is not installed";
  char rate[32];
  snprintf(rate, sizeof rate, "+0 x%g", kSpeed);
  ASSERT_NO_FATAL_FAILURE(start(false, 1, true, {{"LD_PRELOAD", lib}, {"FAKETIME", rate}}));
  ASSERT_NE(telsim.wait_out("boot line=1 ok=1", 20000), std::string::npos);
  ASSERT_EQ(ctl(kDir + "/sim.ctl", {"drop", "1000000"}), 0);  // no more answers
  EXPECT_NE(svc.wait_err(": cli101 change local port:50011\n", (int)(300000 / kSpeed) + 20000),
            std::string::npos)
      << "no port change";
  size_t sim_mark = simsrv.out().size();
  ASSERT_EQ(ctl(kDir + "/sim.ctl", {"drop", "0"}), 0);
  EXPECT_NE(simsrv.wait_out("rx id=101 from=10.77.0.1:50011 ", 20000, sim_mark), std::string::npos)
      << simsrv.out().substr(sim_mark);
  EXPECT_NE(svc.wait_err("cli101 server answering", 20000), std::string::npos);
  size_t mark = telsim.out().size();
  ASSERT_EQ(ctl(kDir + "/sim.ctl", {"send", "module-reboot", "101"}), 0);
  EXPECT_NE(telsim.wait_out("rx line=1 text=MSRB", 3000, mark), std::string::npos)
      << "a command at the new port";
  std::string status = wait_answering(1, 20000);
  EXPECT_EQ(count_of(status, " answering "), 1u) << status;
  EXPECT_NE(status.find(" 50011 "), std::string::npos) << status;
}

// A spoofer on the outer network with the server's address and a digest
// taken from a command the server really sent.  Before the rules it
// reaches the service (the namespaces would let it); with them nothing of
// it gets through: no line to the telephony process, no datagram answered,
// while the server's own commands still act.
TEST_F(VpnTest, SpooferWithTheServersAddressReachesNothing) {
  ASSERT_NO_FATAL_FAILURE(start(false, 1, false, {}, {"--verify-server-digest"}));
  ASSERT_NE(telsim.wait_out("boot line=1 ok=1", slack(20000)), std::string::npos);
  // The digest of a command depends only on the key and the line's id: the
  // bytes of any datagram of line 1 captured on the path, with the type
  // set, are what the server itself sends.
  auto captured = [&](uint16_t type) { return channel_datagram(kKey, 101, type, 101); };
  int fd = spoofer_socket();
  ASSERT_GE(fd, 0) << "the spoofer's socket";
  // Without the rules the spoofer reaches the line (the namespaces would
  // let him), and the digest is taken as the server's.
  size_t tel_mark = telsim.out().size();
  ASSERT_TRUE(send_to(fd, "10.77.0.1", 50001, captured(T_MSRB)));
  EXPECT_NE(telsim.wait_out("rx line=1 text=MSRB", slack(3000), tel_mark), std::string::npos)
      << "the spoofer did not reach the service without the rules";
  ASSERT_NO_FATAL_FAILURE(load_rules());
  // With them: commands that have not acted yet (none is held by the gate),
  // a network check and SIM data, to both of the gateway's addresses.
  tel_mark = telsim.out().size();
  size_t sim_mark = simsrv.out().size();
  size_t log_mark = svc.err_size();
  for (int round = 0; round < 20; round++)
    for (uint16_t t : {T_MHRB, T_SIMPWROFF, T_IMEIRS, T_MACHINERB, T_NETCHECK, T_SIMDATA})
      for (const char *to : {"10.77.0.1", "192.0.2.1"}) ASSERT_TRUE(send_to(fd, to, 50001, captured(t)));
  EXPECT_EQ(received_within(fd, slack(1500)), 0) << "datagrams answered to the spoofer";
  // The server's own command after them: the line still acts on it, and it
  // is the one line the telephony process gets.
  ASSERT_EQ(ctl(kDir + "/sim.ctl", {"send", "61", "101"}), 0);
  EXPECT_NE(telsim.wait_out("rx line=1 text=MHRB", slack(3000), tel_mark), std::string::npos);
  std::string tel = telsim.out().substr(tel_mark);
  EXPECT_EQ(count_of(tel, "rx line=1 text="), 1u) << tel;
  // Nothing answered in the server's direction either: no echo of the
  // network check, no reply to the SIM power-off.
  std::string sim = simsrv.out().substr(sim_mark);
  EXPECT_EQ(count_of(sim, "echo id=101 "), 0u) << sim;
  EXPECT_EQ(count_of(sim, "name=state-logout"), 0u) << sim;
  std::string log = svc.err().substr(log_mark);
  EXPECT_EQ(log.find("cli 101 machine reboot"), std::string::npos) << log;
  EXPECT_EQ(log.find("cli 101 SIM power off"), std::string::npos) << log;
  close(fd);
  EXPECT_TRUE(svc.running());
}

}  // namespace
