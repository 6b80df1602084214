// Interface and route discovery inside a network namespace that the test
// builds with Debian's ip command; results are compared with what ip
// reports for the same namespace, and the route-table parser also with
// fixture tables.
#include "lib/net/netif.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/un.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/net/sockaddr.h"
#include "tests/unit/net_test_support.h"
#include "tests/unit/test_ns.h"

using net_test::addr_text;
using net_test::inet;
using net_test::run;
using net_test::sa;
using net_test::udp_bound;

namespace {

// The namespace: two veth pairs (one of them down), an alias address with
// its own label, routes through them, and (where /dev/net/tun exists) a
// point-to-point tun link with a route of its own.
const char *const kSetup[] = {
    "ip link add vethA0 type veth peer name vethA1",
    "ip link add vethB0 type veth peer name vethB1",
    "ip addr add 192.168.1.10/24 brd + dev vethA0",
    "ip addr add 192.168.1.11/24 brd + label vethA0:1 dev vethA0",
    "ip addr add 10.20.0.1/24 brd + dev vethA1",
    "ip addr add 172.16.9.1/16 brd + dev vethB0",
    "ip link set vethA0 up",
    "ip link set vethA1 up",
    "ip route add default via 192.168.1.1 dev vethA0",
    "ip route add 198.51.100.0/24 via 10.20.0.254 dev vethA1",
};
// Optional half of the setup: main runs these in order and gives up at the first failure, since
// each later command needs the link that the first one makes.
const char *const kP2pSetup[] = {
    "ip tuntap add dev tun0 mode tun",
    "ip addr add 10.99.0.1 peer 10.99.0.2 dev tun0",
    "ip link set tun0 up",
    "ip route add 203.0.113.0/24 dev tun0",
};
// Settled by main before the first test runs. Tests that touch tun0 or count addresses read it to
// skip or adjust.
bool have_p2p = false;

// Owns one descriptor and closes it when the scope ends, also when a failed ASSERT returns early
// from the test. Copying is deleted because two owners would close the same number twice. A
// negative value is kept but not closed, so a test can check fd after construction.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  // Lets an Fd be passed straight to calls that take an int; ownership stays with the object.
  operator int() const { return fd; }
};

// The port in host order. Needed after binding to port 0, where the kernel picks the number; s
// must be an open IPv4 socket.
int own_port(int s) {
  struct sockaddr_in in;
  socklen_t len = sizeof in;
  getsockname(s, (struct sockaddr *)&in, &len);
  return ntohs(in.sin_port);
}

// Splits at any run of blanks or tabs, so the padding ip puts between its columns does not matter.
std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

std::string mask_text(int prefix) {
  // For prefix 24 the shift by 8 gives 0xffffff00, which prints as 255.255.255.0. Prefix 0 is
  // handled apart because shifting a 32-bit value by 32 is undefined.
  uint32_t m = prefix == 0 ? 0 : htonl(0xffffffffu << (32 - prefix));
  struct sockaddr_in in = inet("0.0.0.0");
  in.sin_addr.s_addr = m;
  return addr_text(sa(&in));
}

// One address as `ip -4 -o addr` and `ip -o link` show it.
struct IpAddr {
  // The label is the name ip prints for the address (vethA0:1 for an alias), the device the link
  // it sits on (vethA0). A text stays empty when ip reports no such part, which text_or_empty()
  // matches with "" for a null pointer.
  std::string label, device, addr, netmask, broadcast, peer;
  unsigned flags = 0;
};

// Interface flags of every device, from `ip -o link`.
std::map<std::string, unsigned> link_flags() {
  // Only these five words are translated; others in ip's list are ignored. The wildcard test masks
  // the library's flags with the same five bits, so a word added here must be added there too.
  static const std::map<std::string, unsigned> kBits = {
      {"UP", IFF_UP},
      {"BROADCAST", IFF_BROADCAST},
      {"LOOPBACK", IFF_LOOPBACK},
      {"POINTOPOINT", IFF_POINTOPOINT},
      {"MULTICAST", IFF_MULTICAST}};
  std::map<std::string, unsigned> out;
  for (const std::string &l : lines(run("ip -o link show"))) {
    std::vector<std::string> w = words(l);
    // A line this short has no flag list to cut up below.
    if (w.size() < 3) continue;
    // A veth device reads "vethA0@vethA1:" and loopback "lo:"; cutting at the first '@' or ':'
    // leaves "vethA0" and "lo".
    std::string dev = w[1].substr(0, w[1].find_first_of("@:"));
    // Drops the angle brackets: "<BROADCAST,UP>" becomes "BROADCAST,UP", which is then split at
    // the commas.
    std::string list = w[2].substr(1, w[2].size() - 2);
    unsigned flags = 0;
    std::istringstream in(list);
    std::string f;
    while (std::getline(in, f, ','))
      if (kBits.count(f)) flags |= kBits.at(f);
    out[dev] = flags;
  }
  return out;
}

std::vector<IpAddr> ip_addresses() {
  std::map<std::string, unsigned> flags = link_flags();
  std::vector<IpAddr> out;
  for (const std::string &l : lines(run("ip -4 -o addr show"))) {
    std::vector<std::string> w = words(l);
    IpAddr a;
    a.device = w[1];
    // Stops one word early because a keyword is followed by its value in w[i + 1].
    for (size_t i = 2; i + 1 < w.size(); i++) {
      if (w[i] == "inet") {
        std::string v = w[i + 1];
        size_t slash = v.find('/');
        a.addr = v.substr(0, slash);
        // With a peer, ip prints the prefix after the peer and not here, so the netmask is then
        // left for the branch below.
        if (slash != std::string::npos) a.netmask = mask_text(atoi(v.c_str() + slash + 1));
      } else if (w[i] == "peer") {
        std::string v = w[i + 1];
        size_t slash = v.find('/');
        a.peer = v.substr(0, slash);
        a.netmask = mask_text(atoi(v.c_str() + slash + 1));
      } else if (w[i] == "brd") {
        a.broadcast = w[i + 1];
      }
      // With -o, ip joins its output lines with a backslash, which sticks to the end of the label:
      // "vethA0:1\" gives "vethA0:1".
      if (!w[i].empty() && w[i].back() == '\\') a.label = w[i].substr(0, w[i].size() - 1);
    }
    // Looked up by device and not by label, since `ip link` knows no aliases: vethA0:1 gets the
    // flags of vethA0.
    a.flags = flags[a.device];
    out.push_back(a);
  }
  return out;
}

// What get_ifi_info(options) should list for a wildcard socket.
std::vector<IpAddr> expected(int options) {
  std::vector<IpAddr> out;
  for (const IpAddr &a : ip_addresses()) {
    if (!(a.flags & IFF_UP)) continue;
    if ((a.flags & IFF_LOOPBACK) && !(options & IFI_LOOPBACK)) continue;
    // A colon in the label is what marks an alias address.
    if (a.label.find(':') != std::string::npos && !(options & IFI_ALIAS)) continue;
    out.push_back(a);
  }
  return out;
}

// A null address becomes "", so it compares equal to an empty IpAddr text. A failed conversion
// gives "?" instead, so that it cannot pass for a missing address.
std::string text_or_empty(const struct sockaddr *addr) {
  if (addr == nullptr) return "";
  const char *t = sock_ntop_host(addr, 0);
  return t ? t : "?";
}

std::string with_port(const std::string &addr, int port) {
  return port ? addr + ":" + std::to_string(port) : addr;
}

// --- the interface list ------------------------------------------------------

TEST(Namespace, IsBuiltAsPlanned) {
  std::vector<IpAddr> all = ip_addresses();
  // One address on lo, two on vethA0 and one each on vethA1 and vethB0 make five; tun0 adds the
  // sixth. Changing either setup table means changing these counts.
  ASSERT_EQ(all.size(), have_p2p ? 6u : 5u) << run("ip -4 -o addr show");
  std::map<std::string, unsigned> flags = link_flags();
  EXPECT_FALSE(flags["vethB0"] & IFF_UP);
  if (!have_p2p) GTEST_SKIP() << "no /dev/net/tun: no point-to-point link";
  EXPECT_TRUE(flags["tun0"] & IFF_POINTOPOINT);
}

TEST(GetIfiInfo, WildcardSocketMatchesIp) {
  Fd s(udp_bound("0.0.0.0", 0));
  ASSERT_GE(s.fd, 0);
  // The kernel chose this port, and every address in the list is expected to carry it.
  int port = own_port(s);
  // Each option alone shows that it adds its own part and nothing else; 31 sets the low five bits
  // together.
  for (int options : {0, (int)IFI_ALIAS, (int)IFI_LOOPBACK, (int)IFI_BROADCAST, (int)IFI_P2P,
                      (int)IFI_NETMASK, 31}) {
    SCOPED_TRACE("options " + std::to_string(options));
    std::vector<IpAddr> want = expected(options);
    // Even with options 0 the main addresses of vethA0 and vethA1 remain, so a smaller list means
    // that parsing ip's output went wrong and the comparison would prove little.
    ASSERT_GE(want.size(), 2u);
    struct ifi_info *list = get_ifi_info(s, options);
    size_t i = 0;
    for (struct ifi_info *ifi = list; ifi != nullptr; ifi = ifi->next, i++) {
      // Must come before want[i] is read: a list longer than expected ends the test here instead
      // of indexing past the end.
      ASSERT_LT(i, want.size()) << ifi->name;
      const IpAddr &w = want[i];
      EXPECT_EQ(ifi->name, w.label);
      // The kernel sets further flags, such as IFF_RUNNING, that link_flags() does not collect, so
      // only the shared five are compared.
      EXPECT_EQ(ifi->flags & (IFF_UP | IFF_BROADCAST | IFF_LOOPBACK | IFF_POINTOPOINT |
                              IFF_MULTICAST),
                w.flags)
          << ifi->name;
      EXPECT_EQ(text_or_empty(ifi->addr), with_port(w.addr, port));
      EXPECT_EQ(text_or_empty(ifi->netmask), options & IFI_NETMASK ? w.netmask : "");
      // A broadcast address needs both the option and the interface's own flag; the same holds for
      // the peer address below.
      bool bcast = (options & IFI_BROADCAST) && (w.flags & IFF_BROADCAST);
      EXPECT_EQ(text_or_empty(ifi->broadcast_addr), bcast ? w.broadcast : "") << ifi->name;
      bool p2p = (options & IFI_P2P) && (w.flags & IFF_POINTOPOINT);
      EXPECT_EQ(text_or_empty(ifi->dest_addr), p2p ? w.peer : "") << ifi->name;
    }
    // Catches a list that ends too early, which the check inside the loop cannot see.
    EXPECT_EQ(i, want.size());
    free_ifi_info(list);
  }
}

TEST(GetIfiInfo, DownInterfaceAndAliasRules) {
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));  // not bound: reads as 0.0.0.0
  struct ifi_info *list = get_ifi_info(s, 31);
  bool alias = false;
  for (struct ifi_info *ifi = list; ifi; ifi = ifi->next) {
    // vethB0 has an address, so only its being down can keep it out.
    EXPECT_STRNE(ifi->name, "vethB0");
    EXPECT_TRUE(ifi->flags & IFF_UP);
    if (strcmp(ifi->name, "vethA0:1") == 0) alias = true;
    EXPECT_NE(ifi->netmask, nullptr);
  }
  EXPECT_TRUE(alias);
  free_ifi_info(list);
  // With no options the alias, loopback and the netmasks must all disappear, while the plain
  // interfaces stay.
  list = get_ifi_info(s, 0);
  ASSERT_NE(list, nullptr);
  for (struct ifi_info *ifi = list; ifi; ifi = ifi->next) {
    EXPECT_EQ(strchr(ifi->name, ':'), nullptr);
    EXPECT_FALSE(ifi->flags & IFF_LOOPBACK);
    EXPECT_EQ(ifi->netmask, nullptr);
  }
  free_ifi_info(list);
  // Freeing an empty list must be harmless, as get_ifi_info() returns null when nothing matches.
  free_ifi_info(nullptr);
}

TEST(GetIfiInfo, BoundSocketListsOnlyItsInterface) {
  Fd lo(udp_bound("127.0.0.1", 0));
  ASSERT_GE(lo.fd, 0);
  // The socket's address fits only lo, and lo is left out unless asked for, so the list is empty.
  EXPECT_EQ(get_ifi_info(lo, 0), nullptr);
  struct ifi_info *list = get_ifi_info(lo, IFI_LOOPBACK);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name, "lo");
  EXPECT_EQ(text_or_empty(list->addr), with_port("127.0.0.1", own_port(lo)));
  EXPECT_TRUE(list->flags & IFF_LOOPBACK);
  EXPECT_EQ(list->next, nullptr);
  free_ifi_info(list);

  Fd alias(udp_bound("192.168.1.11", 4444));
  ASSERT_GE(alias.fd, 0);
  EXPECT_EQ(get_ifi_info(alias, IFI_LOOPBACK), nullptr);
  list = get_ifi_info(alias, IFI_ALIAS | IFI_NETMASK);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name, "vethA0:1");
  EXPECT_EQ(text_or_empty(list->addr), "192.168.1.11:4444");
  EXPECT_EQ(text_or_empty(list->netmask), "255.255.255.0");
  EXPECT_EQ(list->next, nullptr);
  free_ifi_info(list);
}

TEST(GetIfiInfo, SocketWithoutAddressGivesNothing) {
  // No address can be read from an invalid descriptor, and the result is the same null as for an
  // empty list.
  EXPECT_EQ(get_ifi_info(-1, 0), nullptr);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  EXPECT_EQ(get_ifi_info(sv[0], 31), nullptr);  // own address not IPv4
  close(sv[0]);
  close(sv[1]);
}

// --- small predicates --------------------------------------------------------

uint32_t field(const char *text) { return inet(text).sin_addr.s_addr; }

TEST(IsLanAddr, Table) {
  struct Case {
    const char *addr;
    int want;
  } cases[] = {{"10.0.0.1", 1},      {"127.0.0.1", 1},   {"192.168.0.1", 1},
               {"172.16.0.1", 0},    {"192.169.0.1", 0}, {"11.0.0.1", 0},
               {"168.192.0.1", 0}};
  for (const Case &c : cases) EXPECT_EQ(is_lan_addr(field(c.addr)), c.want) << c.addr;
}

TEST(IfaddrMatch, Table) {
  struct sockaddr_in any = inet("0.0.0.0", 99), own = inet("10.1.2.3", 99);
  struct sockaddr_in same = inet("10.1.2.3"), other = inet("10.1.2.4");
  struct sockaddr_un un;
  memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  EXPECT_EQ(ifaddr_match(sa(&any), sa(&other)), 1);
  EXPECT_EQ(ifaddr_match(sa(&own), sa(&same)), 1);  // ports do not count
  EXPECT_EQ(ifaddr_match(sa(&own), sa(&other)), 0);
  EXPECT_EQ(ifaddr_match((struct sockaddr *)&un, sa(&same)), 0);
  EXPECT_EQ(ifaddr_match(sa(&any), (struct sockaddr *)&un), 0);
}

TEST(IfiDestMatch, Scores) {
  struct Case {
    const char *ifaddr, *mask, *dest;
    int want;
  } cases[] = {
      {"10.1.2.3", "255.255.255.0", "10.1.2.200", 5},
      {"10.1.2.3", "255.255.255.0", "10.1.9.9", 2},
      {"10.1.2.3", "255.255.255.0", "10.2.9.9", 1},
      {"10.1.2.3", "255.255.255.0", "62.1.2.3", 0},
      {"62.1.2.3", "255.255.255.0", "62.1.9.9", 4},
      {"62.1.2.3", "255.255.255.0", "62.1.2.99", 5},
      {"62.1.2.3", "255.255.0.0", "62.1.200.9", 5},
      {"62.1.2.3", "255.255.255.252", "62.1.2.9", 5},  // three bytes + 2
      {"62.1.2.3", "255.255.255.0", "10.1.2.3", 0},   // destination on a LAN
      {"62.1.2.3", "255.255.255.0", "8.8.8.8", 2},
  };
  for (const Case &c : cases) {
    struct sockaddr_in a = inet(c.ifaddr), m = inet(c.mask), d = inet(c.dest, 53);
    struct ifi_info ifi;
    memset(&ifi, 0, sizeof ifi);
    // The record borrows addresses from the stack, so it must not go to free_ifi_info().
    ifi.addr = sa(&a);
    ifi.netmask = sa(&m);
    EXPECT_EQ(ifi_dest_match(&ifi, sa(&d)), c.want) << c.ifaddr << " " << c.dest;
  }
}

// -1 means that no comparison was possible, which callers can tell from the lowest real score, 0.
TEST(IfiDestMatch, OtherFamilyAndMissingNetmask) {
  struct sockaddr_in a = inet("10.1.2.3", 7), m = inet("255.255.255.0");
  struct sockaddr_un un;
  memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  struct ifi_info ifi;
  memset(&ifi, 0, sizeof ifi);
  strcpy(ifi.name, "eth0");
  ifi.addr = sa(&a);
  ifi.netmask = sa(&m);
  {
    // The inner scope ends this capture before the next one starts, so each check sees only its
    // own message.
    StderrCapture log;
    EXPECT_EQ(ifi_dest_match(&ifi, (struct sockaddr *)&un), -1);
    EXPECT_NE(log.text().find(
                  "ifi_dest_match(): netif.cpp: "),
              std::string::npos);
    // The numbers in brackets are the address families: 2 is AF_INET and 1 is AF_UNIX on Linux.
    EXPECT_NE(log.text().find(": matching interface: 10.1.2.3:7(2) not the same family(1)\n\n"),
              std::string::npos)
        << log.text();
  }
  ifi.netmask = nullptr;
  struct sockaddr_in d = inet("10.1.2.4");
  StderrCapture log;
  EXPECT_EQ(ifi_dest_match(&ifi, sa(&d)), -1);
  EXPECT_NE(log.text().find("matching interface: eth0 has no address or netmask"),
            std::string::npos)
      << log.text();
}

// --- the route table ---------------------------------------------------------

const char kHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Writes a fixture route table and returns its path.
std::string fixture(const std::string &name, const std::string &body) {
  // Mode "w" overwrites a table of the same name, so each test uses a name of its own.
  std::string path = "/tmp/" + name;
  FILE *f = fopen(path.c_str(), "w");
  fputs(body.c_str(), f);
  fclose(f);
  return path;
}

// One /proc/net/route line: addresses as their fields in hex.
std::string route(const char *iface, const char *dst, const char *gw, const char *mask) {
  char line[160];
  snprintf(line, sizeof line, "%s\t%08X\t%08X\t0003\t0\t0\t0\t%08X\t0\t0\t0\n", iface, field(dst),
           field(gw), field(mask));
  return line;
}

struct RouteCase {
  const char *dest;
  const char *want;  // null: no route
};

// A case that expects no route must also log the reason, so a null returned for some other cause
// does not pass. Each case has its own capture.
void expect_routes(const std::string &path, std::initializer_list<RouteCase> cases) {
  for (const RouteCase &c : cases) {
    struct sockaddr_in d = inet(c.dest, 1234);
    StderrCapture log;
    char *name = findsaddr_in(path.c_str(), sa(&d));
    if (c.want == nullptr) {
      EXPECT_EQ(name, nullptr) << c.dest;
      EXPECT_NE(log.text().find("  findsaddr(): netif.cpp: "), std::string::npos);
      EXPECT_NE(log.text().find(": no matching route!\n"), std::string::npos) << log.text();
    } else {
      ASSERT_NE(name, nullptr) << c.dest << log.text();
      EXPECT_STREQ(name, c.want) << c.dest;
    }
  }
}

TEST(FindSaddr, DirectAndDefaultRouteOnOneInterface) {
  std::string path = fixture("route1", std::string(kHeader) +
                                           route("eth0", "0.0.0.0", "192.168.1.1", "0.0.0.0") +
                                           route("eth0", "192.168.1.0", "0.0.0.0", "255.255.255.0"));
  expect_routes(path, {{"192.168.1.7", "eth0"}, {"8.8.8.8", "eth0"}});
}

TEST(FindSaddr, MostSpecificRouteWins) {
  // A direct default route (as over a dial-up link) must not hide the LAN,
  // and a gatewayed route must not be hidden by a default route whose
  // gateway has a smaller number.
  std::string path = fixture(
      "route2", std::string(kHeader) + route("ppp0", "0.0.0.0", "0.0.0.0", "0.0.0.0") +
                    route("eth1", "10.20.0.0", "0.0.0.0", "255.255.255.0") +
                    route("eth0", "192.168.1.0", "0.0.0.0", "255.255.255.0") +
                    route("eth1", "198.51.100.0", "10.20.0.254", "255.255.255.0") +
                    route("eth2", "198.51.100.128", "10.20.0.254", "255.255.255.128"));
  expect_routes(path, {{"192.168.1.7", "eth0"},
                       {"10.20.0.9", "eth1"},
                       {"198.51.100.7", "eth1"},
                       {"198.51.100.200", "eth2"},
                       {"203.0.113.1", "ppp0"}});
}

TEST(FindSaddr, SameMaskPrefersTheSmallerGateway) {
  std::string path = fixture(
      "route3", std::string(kHeader) + route("wan1", "0.0.0.0", "10.0.0.9", "0.0.0.0") +
                    route("wan2", "0.0.0.0", "10.0.0.1", "0.0.0.0") +
                    route("lan1", "10.0.0.0", "0.0.0.0", "255.0.0.0") +
                    route("lan2", "10.0.0.0", "10.0.0.5", "255.0.0.0"));
  expect_routes(path, {{"8.8.4.4", "wan2"}, {"10.3.3.3", "lan1"}});
}

TEST(FindSaddr, NoHeaderNoMatchAndLongNames) {
  std::string path = fixture("route4", route("eth0", "192.168.1.0", "0.0.0.0", "255.255.255.0") +
                                           route(std::string(40, 'n').c_str(), "10.0.0.0",
                                                 "0.0.0.0", "255.0.0.0"));
  expect_routes(path, {{"192.168.1.1", "eth0"},
                       {"10.1.1.1", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
                       {"172.16.0.1", nullptr}});
}

TEST(FindSaddr, JunkAndMissingTable) {
  std::string path = fixture("route5", std::string(kHeader) +
                                           route("eth0", "0.0.0.0", "192.168.1.1", "0.0.0.0") +
                                           "eth0\t0001A8C0\t00000000\n" +
                                           route("eth1", "192.168.1.0", "0.0.0.0", "255.255.255.0"));
  struct sockaddr_in d = inet("192.168.1.7");
  {
    StderrCapture log;
    // The line with only three fields makes the whole lookup fail, even though the routes before
    // and after it both match the destination.
    EXPECT_EQ(findsaddr_in(path.c_str(), sa(&d)), nullptr);
    EXPECT_NE(log.text().find(": junk in buffer\n"), std::string::npos) << log.text();
  }
  StderrCapture log;
  EXPECT_EQ(findsaddr_in("/tmp/no-route-table", sa(&d)), nullptr);
  EXPECT_NE(log.text().find(": open /tmp/no-route-table: No such file or directory\n\n"),
            std::string::npos)
      << log.text();
  struct sockaddr_un un;
  memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  EXPECT_EQ(findsaddr((struct sockaddr *)&un), nullptr);
}

// The interface `ip route get` names for a destination.
std::string kernel_route(const char *dest) {
  std::vector<std::string> w = words(run(std::string("ip route get ") + dest));
  for (size_t i = 0; i + 1 < w.size(); i++)
    if (w[i] == "dev") return w[i + 1];
  return "";
}

TEST(FindSaddr, AgreesWithTheKernelTable) {
  for (const char *dest : {"192.168.1.77", "8.8.8.8", "198.51.100.7", "10.20.0.9",
                           "203.0.113.9", "10.99.0.2"}) {
    // These two destinations are expected to go through tun0, which exists only when the optional
    // setup worked.
    if (!have_p2p && (strncmp(dest, "203.", 4) == 0 || strncmp(dest, "10.99.", 6) == 0)) continue;
    std::string want = kernel_route(dest);
    ASSERT_FALSE(want.empty()) << dest;
    struct sockaddr_in d = inet(dest);
    char *name = findsaddr(sa(&d));
    ASSERT_NE(name, nullptr) << dest;
    EXPECT_EQ(name, want) << dest;
  }
}

TEST(IfiSelect, RecordOfTheRouteInterface) {
  Fd s(udp_bound("0.0.0.0", 0));
  int port = own_port(s);
  struct Case {
    const char *dest, *name, *addr;
  } cases[] = {{"198.51.100.7", "vethA1", "10.20.0.1"},
               {"8.8.8.8", "vethA0", "192.168.1.10"},
               {"203.0.113.9", "tun0", "10.99.0.1"}};
  for (const Case &c : cases) {
    if (!have_p2p && strcmp(c.name, "tun0") == 0) continue;
    struct sockaddr_in d = inet(c.dest);
    struct ifi_info *ifi = ifi_select(s, sa(&d));
    ASSERT_NE(ifi, nullptr) << c.dest;
    EXPECT_STREQ(ifi->name, c.name);
    EXPECT_EQ(text_or_empty(ifi->addr), with_port(c.addr, port));
    // The selected record carries just the name and address. It stands alone, with no next, and
    // the caller frees it.
    EXPECT_EQ(ifi->flags, 0);
    EXPECT_EQ(ifi->netmask, nullptr);
    EXPECT_EQ(ifi->broadcast_addr, nullptr);
    EXPECT_EQ(ifi->dest_addr, nullptr);
    EXPECT_EQ(ifi->next, nullptr);
    free_ifi_info(ifi);
  }
  struct sockaddr_un un;
  memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  EXPECT_EQ(ifi_select(s, (struct sockaddr *)&un), nullptr);
  // A socket bound to loopback has only lo in its list, which no route of
  // the table names for an outside destination.
  Fd lo(udp_bound("127.0.0.1", 0));
  struct sockaddr_in d = inet("8.8.8.8");
  // Keeps messages of the failing lookup out of the test output; their text is not checked.
  StderrCapture log;
  EXPECT_EQ(ifi_select(lo, sa(&d)), nullptr);
}

// --- printing ----------------------------------------------------------------

TEST(PrintIfiInfo, OneRecordWithEveryAddress) {
  struct sockaddr_in a = inet("10.1.2.3", 80), b = inet("10.1.2.255"), d = inet("10.9.9.9"),
                     m = inet("255.255.255.0");
  // Linked in as next to show that printing stops after one record: its name must not appear in
  // the output.
  struct ifi_info second;
  memset(&second, 0, sizeof second);
  strcpy(second.name, "never");
  struct ifi_info ifi;
  memset(&ifi, 0, sizeof ifi);
  strcpy(ifi.name, "eth0");
  // 0x40 is a flag with no word of its own in the expected line, so unknown bits must be passed
  // over silently.
  ifi.flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_LOOPBACK | IFF_POINTOPOINT | 0x40;
  ifi.addr = sa(&a);
  ifi.broadcast_addr = sa(&b);
  ifi.dest_addr = sa(&d);
  ifi.netmask = sa(&m);
  ifi.next = &second;
  // 1 is the descriptor of standard output, where the record is printed.
  StderrCapture out(1);
  print_ifi_info(&ifi);
  EXPECT_EQ(out.text(),
            "eth0: < UP BCAST MCAST LOOP P2P >\n"
            "\tIP addr: 10.1.2.3:80\n"
            "\tBroadcast addr: 10.1.2.255\n"
            "\tDestination addr: 10.9.9.9\n"
            "\tSubnet mask: 255.255.255.0\n");
}

// A missing address leaves out its whole line, and the brackets remain even without flags.
TEST(PrintIfiInfo, NoFlagsNoAddresses) {
  struct ifi_info ifi;
  memset(&ifi, 0, sizeof ifi);
  strcpy(ifi.name, "x");
  StderrCapture out(1);
  print_ifi_info(&ifi);
  EXPECT_EQ(out.text(), "x: < >\n");
}

// --- addresses of interfaces and sockets --------------------------------------

TEST(GetIfAddr, NamedInterface) {
  unsigned char storage[128];
  // A fill pattern that shows how far getifaddr() writes: the byte right after the 16-byte IPv4
  // record must still be 0xCC.
  memset(storage, 0xCC, sizeof storage);
  int size = sizeof storage;
  ASSERT_EQ(getifaddr("vethA1", (struct sockaddr *)storage, &size), 0);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(text_or_empty((struct sockaddr *)storage), "10.20.0.1");
  EXPECT_EQ(storage[16], 0xCC);

  // One byte too small for the record. The call must fail and leave size as it was.
  size = 15;
  {
    StderrCapture log;
    EXPECT_EQ(getifaddr("vethA1", (struct sockaddr *)storage, &size), -1);
    EXPECT_EQ(size, 15);
    EXPECT_NE(log.text().find("  FAILED: getifaddr(): netif.cpp: "), std::string::npos);
  }
  size = 128;
  StderrCapture log;
  EXPECT_EQ(getifaddr("nosuch0", (struct sockaddr *)storage, &size), -1);
  EXPECT_NE(log.text().find(": Bad device name: nosuch0 (No such device)\n"), std::string::npos)
      << log.text();
  // The device exists this time but has no IPv4 address, which is a failure as well.
  EXPECT_EQ(getifaddr("vethB1", (struct sockaddr *)storage, &size), -1);  // no address
}

TEST(GetSockIfAddr, BoundSocketGivesItsOwnAddress) {
  Fd s(udp_bound("192.168.1.10", 5555));
  ASSERT_GE(s.fd, 0);
  unsigned char storage[128] = {};
  int size = sizeof storage;
  ASSERT_EQ(getsockifaddr(s, (struct sockaddr *)storage, &size), 0);
  EXPECT_EQ(text_or_empty((struct sockaddr *)storage), "192.168.1.10:5555");
  // Unlike getifaddr(), this path leaves size at the caller's value.
  EXPECT_EQ(size, 128);
  size = 8;
  StderrCapture log;
  EXPECT_EQ(getsockifaddr(s, (struct sockaddr *)storage, &size), -1);
  EXPECT_NE(log.text().find("FAILED: getsockifaddr()"), std::string::npos);
}

TEST(GetSockIfAddr, WildcardSocketFollowsTheRoute) {
  Fd s(udp_bound("0.0.0.0", 0));
  int port = own_port(s);
  struct Case {
    const char *dest;  // null: an invalid record (no family)
    const char *addr;
  } cases[] = {{"198.51.100.7", "10.20.0.1"}, {"192.168.1.200", "192.168.1.10"},
               {nullptr, "192.168.1.10"}};
  for (const Case &c : cases) {
    unsigned char storage[128];
    // For the row without a destination the zeroed record has family 0, and the result is then the
    // main address of vethA0.
    memset(storage, 0, sizeof storage);
    if (c.dest) {
      // Port 9 must not survive into the result, which carries the socket's own port.
      struct sockaddr_in d = inet(c.dest, 9);
      memcpy(storage, &d, sizeof d);
    }
    int size = sizeof storage;
    ASSERT_EQ(getsockifaddr(s, (struct sockaddr *)storage, &size), 0);
    EXPECT_EQ(text_or_empty((struct sockaddr *)storage), with_port(c.addr, port));
    EXPECT_EQ(size, 128);
  }
}

TEST(GetSockIfAddr, UseInterfaceFromTheEnvironment) {
  // The variable belongs to the whole process, so it is removed again at the end; otherwise later
  // tests would get the address of vethA1 too.
  setenv("USE_INTERFACE", "vethA1", 1);
  Fd s(udp_bound("0.0.0.0", 0));
  int port = own_port(s);
  unsigned char storage[128] = {};
  int size = sizeof storage;
  {
    StderrCapture log;
    ASSERT_EQ(getsockifaddr(s, (struct sockaddr *)storage, &size), 0);
    EXPECT_NE(log.text().find(": port=" + std::to_string(port) + "\n"), std::string::npos);
  }
  EXPECT_EQ(text_or_empty((struct sockaddr *)storage), with_port("10.20.0.1", port));
  EXPECT_EQ(size, 16);  // written back on this path

  Fd unbound(socket(AF_INET, SOCK_DGRAM, 0));
  size = sizeof storage;
  {
    StderrCapture log;
    // An unbound socket has no port yet. That is only logged, and the address comes back without
    // one.
    ASSERT_EQ(getsockifaddr(unbound, (struct sockaddr *)storage, &size), 0);
    EXPECT_NE(log.text().find(": cannot get sockport: 0.0.0.0\n"), std::string::npos)
        << log.text();
  }
  EXPECT_EQ(text_or_empty((struct sockaddr *)storage), "10.20.0.1");

  setenv("USE_INTERFACE", "nosuch0", 1);
  {
    StderrCapture log;
    // Both levels report the failure: first getifaddr() with the bad name, then getsockifaddr()
    // itself.
    EXPECT_EQ(getsockifaddr(s, (struct sockaddr *)storage, &size), -1);
    EXPECT_NE(log.text().find("Bad device name: nosuch0"), std::string::npos);
    EXPECT_NE(log.text().find("FAILED: getsockifaddr()"), std::string::npos);
  }
  unsetenv("USE_INTERFACE");
}

// --- broadcast ---------------------------------------------------------------

TEST(Broadcast, OneDatagramPerBroadcastInterface) {
  // Both receivers share this number with the broadcast() call, because they hear only datagrams
  // sent to their own port.
  const int port = 47001;
  // A socket bound to a broadcast address receives what is sent to it.
  Fd rx_a(udp_bound("192.168.1.255", port));
  Fd rx_b(udp_bound("10.20.0.255", port));
  ASSERT_GE(rx_a.fd, 0);
  ASSERT_GE(rx_b.fd, 0);
  Fd tx(udp_bound("0.0.0.0", 0));
  // The result is the length of one datagram, 5, and not the 10 bytes sent over both interfaces.
  EXPECT_EQ(broadcast(tx, "hello", 5, 0, port), 5);
  int on = 0;
  socklen_t len = sizeof on;
  getsockopt(tx, SOL_SOCKET, SO_BROADCAST, &on, &len);
  // The test never sets the option itself, so it must have been switched on inside broadcast().
  EXPECT_EQ(on, 1);
  for (int fd : {rx_a.fd, rx_b.fd}) {
    struct pollfd p = {fd, POLLIN, 0};
    // Waits two seconds at most, so a missing datagram fails the test instead of blocking in
    // recv().
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char buf[16] = {};
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "hello");
  }
}

TEST(Broadcast, NothingToSendTo) {
  Fd lo(udp_bound("127.0.0.1", 0));
  {
    StderrCapture log;
    // The list is empty for this socket, and that is logged as FAILED; the invalid descriptor
    // below is logged as SYSERROR instead.
    EXPECT_EQ(broadcast(lo, "x", 1, 0, 47002), -1);  // loopback is not listed
    EXPECT_NE(log.text().find("  FAILED: broadcast(): netif.cpp: "), std::string::npos);
  }
  {
    StderrCapture log;
    EXPECT_EQ(broadcast(-1, "x", 1, 0, 47002), -1);
    EXPECT_NE(log.text().find("  SYSERROR: broadcast(): netif.cpp: "), std::string::npos);
  }
  if (!have_p2p) GTEST_SKIP() << "no /dev/net/tun: no point-to-point link";
  Fd p2p(udp_bound("10.99.0.1", 0));
  ASSERT_GE(p2p.fd, 0);
  StderrCapture log;
  EXPECT_EQ(broadcast(p2p, "x", 1, 0, 47002), -1);  // listed, no broadcast address
  // An interface that is listed but cannot broadcast gives -1 without any message, unlike the two
  // cases above.
  EXPECT_EQ(log.text(), "");
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Must come before the ip commands, so that the links and routes are made in the private
  // namespace and not on the host, and before the tests write their tables to /tmp.
  if (!test_ns::private_tmp_and_net()) {
    fprintf(stderr, "cannot enter private namespaces: %s\n", strerror(errno));
    return 1;
  }
  // These commands are required: the first failure ends the program with status 1, since the tests
  // compare against exactly this network.
  for (const char *cmd : kSetup) {
    int status = 0;
    // run() returns only standard output, so the redirection is what brings ip's error text into
    // the message below.
    std::string out = run(std::string(cmd) + " 2>&1", &status);
    if (status != 0) {
      fprintf(stderr, "%s: %s\n", cmd, out.c_str());
      return 1;
    }
  }
  // Assumed to work until a command fails. A failure here only drops the tun0 checks and does not
  // stop the run.
  have_p2p = true;
  for (const char *cmd : kP2pSetup) {
    int status = 0;
    std::string out = run(std::string(cmd) + " 2>&1", &status);
    if (status != 0) {
      fprintf(stderr, "no point-to-point link (%s: %s)\n", cmd, out.c_str());
      have_p2p = false;
      break;
    }
  }
  return RUN_ALL_TESTS();
}
