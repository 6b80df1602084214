// Socket set-up helpers, run in private mount, network and host-name
// namespaces: only loopback exists, /tmp is an empty tmpfs, and the host
// table is the test's own.
#include "lib/net/net.h"

#include <errno.h>
#include <stddef.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <dirent.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/net/net_utils.h"
#include "lib/net/sockaddr.h"
#include "tests/unit/net_test_support.h"
#include "tests/unit/test_ns.h"

using net_test::count_of;
using net_test::inet;
using net_test::sa;

namespace {

const char kHostName[] = "vok-net-test";

// A descriptor closed at scope exit.
struct Fd {
  // -1 means no descriptor. The destructor closes only values above 0, so neither -1 nor standard
  // input is touched. Copying is disabled because two owners would close the same number twice,
  // and by then it could belong to another file.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd > 0) close(fd);
  }
  operator int() const { return fd; }
};

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The count includes the "." and ".." entries and the descriptor of the directory itself. It is
// therefore useful only for comparing two calls.
int open_fd_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

int int_option(int fd, int level, int name) {
  // -1 stands for a failed query, so a comparison with an expected option value fails as well.
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

struct sockaddr_in own_addr(int fd) {
  struct sockaddr_in in;
  // If getsockname() fails, the result stays all zero and shows as port 0.
  memset(&in, 0, sizeof in);
  socklen_t len = sizeof in;
  getsockname(fd, (struct sockaddr *)&in, &len);
  return in;
}

struct sockaddr_in peer_addr(int fd) {
  struct sockaddr_in in;
  memset(&in, 0, sizeof in);
  socklen_t len = sizeof in;
  getpeername(fd, (struct sockaddr *)&in, &len);
  return in;
}

// A local port that nothing is bound to at the moment (TCP and UDP).
int free_port() {
  // The system picks a port for a short-lived UDP socket on loopback. After close() the number is
  // not reserved, so callers use it right away; the private network keeps unrelated programs from
  // taking it.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in in = inet("127.0.0.1", 0);
  bind(s, sa(&in), sizeof in);
  int port = ntohs(own_addr(s).sin_port);
  close(s);
  return port;
}

// --- recv_ready_datagrams with kept entries ---------------------------------------

// An abstract Unix datagram socket of this test, bound to name (null: unbound).
int unix_dgram(const char *name, struct sockaddr_un *addr, socklen_t *len) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  *len = sizeof(sa_family_t);
  if (name) {
    snprintf(addr->sun_path + 1, sizeof addr->sun_path - 1, "%s-%d", name, (int)getpid());
    *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(addr->sun_path + 1));
    if (bind(fd, (const struct sockaddr *)addr, *len) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// A batch keeps its entries between reads and sets up again only those the
// last read filled: every read still sees each datagram's own length and
// sender, whichever entries earlier reads used, and a sender without an
// address never shows an earlier sender's.
TEST(RecvBatch, EntriesKeptBetweenReadsShowEachDatagramsOwnSender) {
  struct sockaddr_un to, named, unnamed;
  socklen_t to_len, named_len, unnamed_len;
  Fd rx(unix_dgram("vok-batch-rx", &to, &to_len));
  Fd a(unix_dgram("vok-batch-sender-with-a-long-name", &named, &named_len));
  Fd b(unix_dgram(nullptr, &unnamed, &unnamed_len));
  ASSERT_GE(rx, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  static DatagramBatch<4, 64> batch;
  struct Step {
    std::vector<std::pair<bool, std::string>> sent;  // from the named sender?, text
  } steps[] = {
      {{{true, "one"}, {false, "two"}, {true, "three"}}},
      {{{true, "four"}}},
      {{{true, "five"}, {true, "six"}}},
      {{{false, "seven"}, {true, "eight"}, {false, "nine"}, {true, "ten"}}},
      {{{true, "eleven"}}},
  };
  for (const Step &step : steps) {
    for (auto &[from_a, text] : step.sent)
      ASSERT_EQ(sendto(from_a ? a : b, text.data(), text.size(), 0, (const struct sockaddr *)&to,
                       to_len),
                (ssize_t)text.size());
    int got = batch.read(rx, false);
    ASSERT_EQ(got, (int)step.sent.size());
    for (int i = 0; i < got; i++) {
      auto &[from_a, text] = step.sent[(size_t)i];
      SCOPED_TRACE(text);
      const struct datagram_in &d = batch.in[i];
      EXPECT_EQ(std::string((const char *)d.buf, d.len), text);
      const struct sockaddr_un *from = (const struct sockaddr_un *)&d.from;
      if (from_a) {
        ASSERT_EQ(d.from_len, named_len);
        EXPECT_EQ(memcmp(from, &named, named_len), 0);
      } else {
        EXPECT_LT(d.from_len, named_len);
        EXPECT_EQ(from->sun_path[1], 0) << "an earlier sender's name";
      }
    }
  }
  errno = 0;
  EXPECT_EQ(batch.read(rx, false), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// --- socket_init -------------------------------------------------------------

TEST(SocketInit, PortZeroLetsTheSystemChoose) {
  Fd s(socket_init(0));
  ASSERT_GE(s.fd, 0);
  struct sockaddr_in own = own_addr(s);
  EXPECT_EQ(own.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_NE(own.sin_port, 0);
  EXPECT_EQ(int_option(s, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
  EXPECT_EQ(int_option(s, SOL_SOCKET, SO_PROTOCOL), IPPROTO_UDP);
  EXPECT_EQ(int_option(s, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
}

TEST(SocketInit, GivenPortOnAnyAddressWithReuse) {
  int port = free_port();
  Fd a(socket_init(port));
  ASSERT_GE(a.fd, 0);
  struct sockaddr_in own = own_addr(a);
  EXPECT_EQ(own.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(ntohs(own.sin_port), port);
  EXPECT_EQ(int_option(a, SOL_SOCKET, SO_REUSEADDR), 1);
  // Both sockets carry SO_REUSEADDR, so the port can be taken twice.
  Fd b(socket_init(port));
  EXPECT_GE(b.fd, 0);
  // Only the low 16 bits of the argument count.
  int other = free_port();
  // Adding 0x10000 sets only bit 16, so the bound port must still be other.
  Fd c(socket_init(0x10000 + other));
  ASSERT_GE(c.fd, 0);
  EXPECT_EQ(ntohs(own_addr(c).sin_port), other);
}

TEST(SocketInit, BusyPortIsLoggedUnderItsUnit) {
  // A socket without SO_REUSEADDR keeps the port for itself.
  Fd holder(socket(AF_INET, SOCK_DGRAM, 0));
  struct sockaddr_in any = inet("0.0.0.0", 0);
  // The holder takes the port on the same wildcard address that socket_init() uses. The port can
  // be shared only if both sockets have SO_REUSEADDR, so the bind there fails with EADDRINUSE.
  ASSERT_EQ(bind(holder, sa(&any), sizeof any), 0);
  int port = ntohs(own_addr(holder).sin_port);
  StderrCapture log;
  EXPECT_EQ(socket_init(port), -1);
  std::string text = log.text();
  // The search stops before the line number, so edits to the logging source do not break it.
  EXPECT_NE(text.find("  SYSERROR: socket_init(): net_utils.cpp: "), std::string::npos) << text;
  EXPECT_NE(text.find(strerror(EADDRINUSE)), std::string::npos) << text;
}

// --- host names --------------------------------------------------------------

TEST(HostAddr, OwnNameAndTableNames) {
  char *name = get_hostname();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, kHostName);
  EXPECT_EQ(get_hostname(), name);  // one static buffer

  // Port, padding and a zeroed family act as markers: gethostaddr() has to set the family and the
  // address and leave the rest alone.
  struct sockaddr_in addr = inet("0.0.0.0", 4321);
  memset(addr.sin_zero, 0x77, sizeof addr.sin_zero);
  addr.sin_family = 0;
  // A null name stands for the machine's own name, which the host table maps to 127.0.1.7.
  ASSERT_EQ(gethostaddr(nullptr, sa(&addr)), 0);
  EXPECT_EQ(addr.sin_family, AF_INET);
  EXPECT_EQ(net_test::addr_text(sa(&addr)), "127.0.1.7");
  EXPECT_EQ(ntohs(addr.sin_port), 4321);  // not touched
  for (unsigned char b : addr.sin_zero) EXPECT_EQ(b, 0x77);

  ASSERT_EQ(gethostaddr("simsvr.test", sa(&addr)), 0);
  EXPECT_EQ(net_test::addr_text(sa(&addr)), "127.0.2.9");

  // On failure the address must keep its old content byte for byte, so a caller can go on using
  // it.
  struct sockaddr_in before = addr;
  EXPECT_EQ(gethostaddr("no-such-host.invalid", sa(&addr)), -1);
  EXPECT_EQ(memcmp(&addr, &before, sizeof addr), 0);
}

// --- TCP ---------------------------------------------------------------------

TEST(Tcp, ListenAndConnectWithTheirOptions) {
  // Port 0 lets the system choose; own_addr() then tells the client where to connect. The 0 passed
  // as descriptor makes tcp_listen() open its own socket.
  struct sockaddr_in addr = inet("127.0.0.1", 0);
  Fd listener(tcp_listen(0, sa(&addr), 16));
  ASSERT_GT(listener.fd, 0);
  EXPECT_EQ(int_option(listener, SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_EQ(int_option(listener, SOL_SOCKET, SO_REUSEADDR), 1);
  struct linger lg;
  socklen_t len = sizeof lg;
  ASSERT_EQ(getsockopt(listener, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 5);

  struct sockaddr_in target = own_addr(listener);
  Fd client(tcp_connect(0, sa(&target), 16));
  ASSERT_GT(client.fd, 0);
  EXPECT_EQ(peer_addr(client).sin_port, target.sin_port);
  // getsockopt() overwrites the length, so it is set again before each use.
  len = sizeof lg;
  ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 5);
  // The connection is already complete in the listener's queue, so accept() does not wait even
  // though client and server share one thread.
  Fd server(accept(listener, nullptr, nullptr));
  ASSERT_GE(server.fd, 0);
  ASSERT_EQ(write(client, "x", 1), 1);
  char c = 0;
  ASSERT_EQ(read(server, &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(Tcp, ConnectUsesAPassedSocket) {
  struct sockaddr_in addr = inet("127.0.0.1", 0);
  Fd listener(tcp_listen(-1, sa(&addr), 16));
  ASSERT_GT(listener.fd, 0);
  struct sockaddr_in target = own_addr(listener);
  Fd mine(socket(AF_INET, SOCK_STREAM, 0));
  // A valid descriptor is used as it is and returned, so the caller remains its owner.
  EXPECT_EQ(tcp_connect(mine, sa(&target), 16), mine.fd);
  EXPECT_EQ(peer_addr(mine).sin_port, target.sin_port);
}

TEST(Tcp, InvalidAddressesFailQuietlyOrThroughTheValidityTest) {
  struct sockaddr_in addr = inet("127.0.0.1", 80);
  {
    StderrCapture log;
    // A length of 8 is too short for an IPv4 address; the validity test rejects it with exactly
    // one log line.
    EXPECT_EQ(tcp_connect(0, sa(&addr), 8), -1);
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "\n"), 1) << text;
    EXPECT_NE(text.find("FAILED: is_valid_addr()"), std::string::npos) << text;
  }
  struct sockaddr_un un;
  memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  strcpy(un.sun_path, "/tmp/nothing");
  // The four functions share one signature, so they fit in a list. An address of another family is
  // refused with -1 and without a log line.
  for (auto op : {tcp_connect, tcp_bind, tcp_listen, udp_connect}) {
    StderrCapture log;
    EXPECT_EQ(op(0, (struct sockaddr *)&un, sizeof un), -1);
    EXPECT_EQ(log.text(), "");
  }
}

TEST(Tcp, RefusedConnectClosesOnlyItsOwnSocket) {
  // Nobody listens on this port, so loopback answers the connect at once with a refusal.
  struct sockaddr_in target = inet("127.0.0.1", free_port());
  {
    StderrCapture log;
    EXPECT_EQ(tcp_connect(0, sa(&target), 16), -1);
    std::string text = log.text();
    EXPECT_NE(text.find("  SYSERROR: tcp_connect(): net.cpp: "), std::string::npos) << text;
    EXPECT_NE(text.find(strerror(ECONNREFUSED)), std::string::npos) << text;
    size_t at = text.find("tcp_connect(): net.cpp: ");
    // Searches for the close message after the tcp_connect() line and reads the descriptor number
    // behind it; 8 is the length of ": close ". That number must be above the standard descriptors
    // and no longer open.
    at = text.find(": close ", at + 1);
    ASSERT_NE(at, std::string::npos) << text;
    int closed = atoi(text.c_str() + at + 8);
    EXPECT_GT(closed, 2);
    EXPECT_FALSE(is_open(closed));
  }
  Fd mine(socket(AF_INET, SOCK_STREAM, 0));
  StderrCapture log;
  EXPECT_EQ(tcp_connect(mine, sa(&target), 16), -1);
  // A socket the caller passed in stays open after a failure, since the caller still owns it.
  EXPECT_TRUE(is_open(mine));
  EXPECT_EQ(log.text().find(": close "), std::string::npos) << log.text();
}

TEST(Tcp, BindToAForeignAddressFails) {
  // No interface in this namespace has the address, so bind() refuses it.
  struct sockaddr_in addr = inet("10.99.99.99", 4000);
  StderrCapture log;
  EXPECT_EQ(tcp_bind(0, sa(&addr), 16), -1);
  EXPECT_NE(log.text().find("SYSERROR: tcp_bind(): net.cpp: "), std::string::npos) << log.text();
  EXPECT_EQ(tcp_listen(0, sa(&addr), 16), -1);
}

// --- UDP ---------------------------------------------------------------------

TEST(Udp, ConnectUsesSixteenBytes) {
  Fd peer(socket(AF_INET, SOCK_DGRAM, 0));
  struct sockaddr_in lo = inet("127.0.0.1", 0);
  ASSERT_EQ(bind(peer, sa(&lo), sizeof lo), 0);
  // The address fills the first 16 bytes of a larger buffer. Passing 128 as the length must work
  // as if 16 had been given.
  unsigned char storage[128] = {};
  struct sockaddr_in target = own_addr(peer);
  memcpy(storage, &target, sizeof target);
  Fd s(udp_connect(0, (struct sockaddr *)storage, 128));
  ASSERT_GT(s.fd, 0);
  EXPECT_EQ(int_option(s, SOL_SOCKET, SO_PROTOCOL), IPPROTO_UDP);
  EXPECT_EQ(peer_addr(s).sin_port, target.sin_port);
  ASSERT_EQ(send(s, "ping", 4, 0), 4);
  char buf[8];
  ASSERT_EQ(recv(peer, buf, sizeof buf, 0), 4);
}

TEST(Udp, PendingErrorOfAConnectedSocket) {
  struct sockaddr_in target = inet("127.0.0.1", free_port());
  Fd s(udp_connect(0, sa(&target), 16));
  ASSERT_GT(s.fd, 0);
  EXPECT_EQ(getsockerr(s), 0);
  // The send itself succeeds. The refusal comes back later as an ICMP message, which the kernel
  // reports because the socket is connected.
  ASSERT_EQ(send(s, "x", 1, 0), 1);
  // The port-unreachable answer arrives as an error event.
  ASSERT_GT(wait_socket(s, POLLERR, 2000), 0);
  EXPECT_EQ(getsockerr(s), ECONNREFUSED);
  EXPECT_EQ(getsockerr(s), 0);  // reading it clears it
  EXPECT_EQ(getsockerr(-1), -1);
}

TEST(Udp, BindWithPortZeroChoosesFrom5000Up) {
  // The port is random, so the range is checked over many draws. udp_bind() writes its choice back
  // into the address.
  for (int i = 0; i < 50; i++) {
    struct sockaddr_in addr = inet("127.0.0.1", 0);
    Fd s(udp_bind(0, sa(&addr), 16));
    ASSERT_GT(s.fd, 0);
    int port = ntohs(addr.sin_port);
    EXPECT_GE(port, 5000);
    EXPECT_LE(port, 65535);
    EXPECT_EQ(own_addr(s).sin_port, addr.sin_port);
    EXPECT_EQ(int_option(s, SOL_SOCKET, SO_REUSEADDR), 1);
  }
}

TEST(Udp, BindSkipsABusyRandomPort) {
  // Learn the first port the generator gives for a seed, hold it with a
  // socket that does not share, and replay the same seed.
  srandom(4711);
  // Repeats the choice made in udp_bind(): the low 16 bits, with 5000 added up to 4999, so 1200
  // becomes 6200. If the two ever differ, the held port is no longer the first one tried and the
  // test passes without meeting a busy port.
  int first = (int)(random() & 0xffff);
  if (first <= 4999) first += 5000;
  Fd holder(socket(AF_INET, SOCK_DGRAM, 0));
  struct sockaddr_in busy = inet("127.0.0.1", first);
  ASSERT_EQ(bind(holder, sa(&busy), sizeof busy), 0);

  // The same seed restarts the sequence, so the first port tried is the one held. No other
  // random() call may come between this line and udp_bind().
  srandom(4711);
  struct sockaddr_in addr = inet("127.0.0.1", 0);
  Fd s(udp_bind(0, sa(&addr), 16));
  ASSERT_GT(s.fd, 0);
  EXPECT_NE(ntohs(addr.sin_port), first);
  EXPECT_EQ(own_addr(s).sin_port, addr.sin_port);
}

TEST(Udp, BindToAGivenPort) {
  int port = free_port();
  struct sockaddr_in addr = inet("127.0.0.1", port);
  // A negative descriptor, like 0, makes udp_bind() open its own socket.
  Fd s(udp_bind(-5, sa(&addr), 16));
  ASSERT_GT(s.fd, 0);
  struct sockaddr_in own = own_addr(s);
  EXPECT_EQ(sockcmp(sa(&own), sa(&addr)), 0);
}

TEST(Udp, BindRefusesAShortAddress) {
  struct sockaddr_in addr = inet("127.0.0.1", 0);
  StderrCapture log;
  EXPECT_EQ(udp_bind(0, sa(&addr), 8), -1);
  std::string text = log.text();
  EXPECT_NE(text.find("  FAILED: udp_bind(): net.cpp: "), std::string::npos) << text;
  EXPECT_NE(text.find("FAILED: is_valid_addr()"), std::string::npos) << text;
}

// "a.b.c.d" as /proc/net/igmp prints a group: the address field in hex.
std::string igmp_hex(const char *group) {
  struct sockaddr_in in = inet(group);
  char hex[16];
  snprintf(hex, sizeof hex, "%08X", in.sin_addr.s_addr);
  return hex;
}

TEST(Udp, BindJoinsAMulticastGroup) {
  struct sockaddr_in addr = inet("239.1.2.3", 5000);
  struct sockaddr_in before = addr;
  Fd s(udp_bind(0, sa(&addr), 16));
  ASSERT_GT(s.fd, 0);
  // For a group the socket is bound to the wildcard address with the group's port, but the
  // caller's address must keep the group.
  EXPECT_EQ(memcmp(&addr, &before, sizeof addr), 0);
  struct sockaddr_in own = own_addr(s);
  EXPECT_EQ(own.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(ntohs(own.sin_port), 5000);
  std::string igmp = net_test::run("cat /proc/net/igmp");
  EXPECT_NE(igmp.find(igmp_hex("239.1.2.3")), std::string::npos) << igmp;

  // A datagram to the group comes back to the member over loopback (the
  // group route of this namespace leads there).
  Fd sender(socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_EQ(sendto(sender, "grp", 3, 0, sa(&addr), sizeof addr), 3);
  ASSERT_EQ(wait_socket(s, POLLIN, 2000), POLLIN);
  char buf[8];
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 3);
}

// --- Unix domain -------------------------------------------------------------

// Leaves a socket file at path with nobody behind it.
void stale_socket_file(const char *path) {
  // Closing a bound Unix socket does not remove its file, which is what leaves the stale one. The
  // ASSERT_ checks need a void function and end only this helper, not the calling test.
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  struct sockaddr_un un;
  memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  strncpy(un.sun_path, path, sizeof un.sun_path - 1);
  ASSERT_EQ(bind(s, (struct sockaddr *)&un, sizeof un), 0);
  close(s);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat() does not follow links, so a dangling link would count as existing.
  return lstat(path.c_str(), &st) == 0;
}

TEST(Unix, ListenReplacesAStaleFileAndAccepts) {
  const char *path = "/tmp/stale.sock";
  stale_socket_file(path);
  // bind() fails on a path that already exists, so unix_listen() has to remove the old file first.
  Fd listener(unix_listen(-1, path));
  ASSERT_GE(listener.fd, 0);
  EXPECT_EQ(int_option(listener, SOL_SOCKET, SO_ACCEPTCONN), 1);
  Fd client(unix_connect(-1, path));
  ASSERT_GE(client.fd, 0);
  Fd server(accept(listener, nullptr, nullptr));
  ASSERT_GE(server.fd, 0);
  ASSERT_EQ(write(client, "u", 1), 1);
  char c;
  ASSERT_EQ(read(server, &c, 1), 1);
}

TEST(Unix, ListenRemovesTheFileAlsoForAPassedSocket) {
  const char *path = "/tmp/passed.sock";
  stale_socket_file(path);
  Fd mine(socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_EQ(unix_listen(mine, path), mine.fd);
  EXPECT_EQ(int_option(mine, SOL_SOCKET, SO_ACCEPTCONN), 1);
}

TEST(Unix, LongPathsAreCut) {
  std::string path = "/tmp/" + std::string(115, 'p');
  ASSERT_EQ(path.size(), 120u);
  Fd listener(unix_listen(-1, path.c_str()));
  ASSERT_GE(listener.fd, 0);
  // sun_path has 108 bytes. unix_listen() keeps 107 characters and a terminator, so of the 120
  // characters the first 107 name the file.
  EXPECT_TRUE(exists(path.substr(0, 107)));
  EXPECT_FALSE(exists(path.substr(0, 108)));
  // The connecting side cuts the same way and so finds the listener.
  Fd client(unix_connect(-1, path.c_str()));
  EXPECT_GE(client.fd, 0);

  std::string dpath = "/tmp/" + std::string(115, 'd');
  Fd dgram(unix_datagram_listen(-1, dpath.c_str()));
  ASSERT_GE(dgram.fd, 0);
  // unix_datagram_listen() fills all 108 bytes and leaves no terminator, which Linux accepts, so
  // its file name is one character longer than with unix_listen().
  EXPECT_TRUE(exists(dpath.substr(0, 108)));
  EXPECT_FALSE(exists(dpath.substr(0, 107)));
  EXPECT_EQ(int_option(dgram, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
}

TEST(Unix, DatagramListenReceives) {
  const char *path = "/tmp/dgram.sock";
  stale_socket_file(path);
  Fd s(unix_datagram_listen(-1, path));
  ASSERT_GE(s.fd, 0);
  Fd sender(socket(AF_UNIX, SOCK_DGRAM, 0));
  struct sockaddr_un un;
  memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  strcpy(un.sun_path, path);
  ASSERT_EQ(sendto(sender, "MSRB", 4, 0, (struct sockaddr *)&un, sizeof un), 4);
  // Zero-filled and larger than the message, so the received bytes form a terminated string.
  char buf[8] = {};
  ASSERT_EQ(recv(s, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "MSRB");
}

TEST(Unix, ConnectWithZeroUsesDescriptorZero) {
  const char *path = "/tmp/zero.sock";
  Fd listener(unix_listen(-1, path));
  ASSERT_GE(listener.fd, 0);
  // unix_connect() takes 0 as a real descriptor, whereas tcp_connect() opens its own socket for
  // it. Standard input is therefore replaced by a socket for this test and saved here.
  int saved = dup(0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(dup2(s, 0), 0);
  close(s);
  int rc = unix_connect(0, path);
  struct sockaddr_un peer;
  socklen_t len = sizeof peer;
  int got = getpeername(0, (struct sockaddr *)&peer, &len);
  // Standard input is put back before the results are checked.
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, 0);
  EXPECT_STREQ(peer.sun_path, path);
}

TEST(Unix, FailuresAreLoggedAndTheOwnSocketClosed) {
  struct Case {
    int (*op)(int, const char *);
    const char *line;
  } cases[] = {
      {unix_listen, "  SYSERROR: unix_listen(): net.cpp: "},
      {unix_connect, "  SYSERROR: unix_connect(): net.cpp: "},
      {unix_datagram_listen, "  SYSERROR: unix_datagram_listen(): net.cpp: "},
  };
  for (const Case &c : cases) {
    StderrCapture log;
    EXPECT_EQ(c.op(-1, "/tmp/no/such/dir/sock"), -1);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
  }
  // The sockets they made were closed again.
  int before = open_fd_count();
  for (const Case &c : cases) {
    StderrCapture log;
    c.op(-1, "/tmp/no/such/dir/sock");
  }
  EXPECT_EQ(open_fd_count(), before);
}

// --- descriptor passing ------------------------------------------------------

struct Pair {
  // The two ends of a datagram socket pair, so one send arrives as one message and its size can be
  // checked exactly. If socketpair() fails both stay -1, and the calls in the test fail.
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~Pair() {
    close(a);
    close(b);
  }
};

TEST(Ctlmsg, WireFormWithoutDescriptors) {
  Pair p;
  struct ctlmsg msg;
  memset(&msg, 0, sizeof msg);
  strcpy(msg.name, "ab");
  char data[] = "xyz";
  msg.data = data;
  msg.len = 3;
  // The message is the name with its zero byte followed by the data: 3 + 3 = 6 bytes.
  EXPECT_EQ(send_ctlmsg(p.a, &msg), 6);

  char buf[16];
  char control[CMSG_SPACE(4 * sizeof(int))];
  struct iovec iov = {buf, sizeof buf};
  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  // recvmsg() sets this to the length of the control data that arrived, so 0 afterwards means
  // there was none.
  mh.msg_controllen = sizeof control;
  ASSERT_EQ(recvmsg(p.b, &mh, 0), 6);
  EXPECT_EQ(memcmp(buf, "ab\0xyz", 6), 0);
  EXPECT_EQ(mh.msg_controllen, 0u);  // no control message was attached
}

TEST(Ctlmsg, PassesDescriptorsAndData) {
  Pair p;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  int to_send[2] = {pipe_fds[0], fileno(f)};

  unsigned char block[40];
  for (int i = 0; i < 40; i++) block[i] = (unsigned char)(i * 7);
  struct ctlmsg out;
  memset(&out, 0, sizeof out);
  strcpy(out.name, "modem-fds");
  out.fds = to_send;
  out.nfds = 2;
  out.data = block;
  out.len = sizeof block;
  // "modem-fds" takes 9 bytes and its zero byte one, then the 40 data bytes follow; the
  // descriptors are not part of the count.
  ASSERT_EQ(send_ctlmsg(p.a, &out), 10 + 40);

  // One slot more than is sent. recv_ctlmsg() leaves nfds at the capacity of 3, so the slot still
  // at -1 is what tells that only two arrived.
  int got[3] = {-1, -1, -1};
  unsigned char in_block[64] = {};
  struct ctlmsg in;
  memset(&in, 0, sizeof in);
  in.fds = got;
  in.nfds = 3;
  in.data = in_block;
  in.len = sizeof in_block;
  ASSERT_EQ(recv_ctlmsg(p.b, &in), 50);
  EXPECT_STREQ(in.name, "modem-fds");
  EXPECT_EQ(in.len, 40u);
  EXPECT_EQ(memcmp(in_block, block, 40), 0);
  EXPECT_EQ(in.nfds, 3u);
  EXPECT_EQ(got[2], -1);
  ASSERT_GE(got[0], 0);
  ASSERT_GE(got[1], 0);
  // The receiver gets new descriptor numbers for the same open files, so both the sent and the
  // received ones have to be closed at the end.
  EXPECT_NE(got[0], pipe_fds[0]);

  // The received descriptors are the same open files.
  ASSERT_EQ(write(pipe_fds[1], "q", 1), 1);
  char c = 0;
  ASSERT_EQ(read(got[0], &c, 1), 1);
  EXPECT_EQ(c, 'q');
  struct stat s1, s2;
  ASSERT_EQ(fstat(fileno(f), &s1), 0);
  ASSERT_EQ(fstat(got[1], &s2), 0);
  EXPECT_EQ(s1.st_ino, s2.st_ino);

  close(got[0]);
  close(got[1]);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  fclose(f);
}

TEST(Ctlmsg, DataIsCutToTheCapacity) {
  Pair p;
  unsigned char block[40];
  memset(block, 'B', sizeof block);
  struct ctlmsg out;
  memset(&out, 0, sizeof out);
  // With its zero byte this name fills 32 bytes, the longest that still comes through with data
  // behind it.
  strcpy(out.name, "0123456789012345678901234567890");  // 31 characters
  out.data = block;
  out.len = 40;
  ASSERT_EQ(send_ctlmsg(p.a, &out), 32 + 40);

  unsigned char in_block[40];
  memset(in_block, 0, sizeof in_block);
  int fds[1] = {-1};
  struct ctlmsg in;
  memset(&in, 0, sizeof in);
  in.fds = fds;
  in.nfds = 1;
  in.data = in_block;
  in.len = 10;
  // The return value is the size of the message that arrived, 32 + 40, while in.len tells how much
  // data was stored. The byte after the tenth must stay untouched.
  EXPECT_EQ(recv_ctlmsg(p.b, &in), 72);
  EXPECT_STREQ(in.name, out.name);
  EXPECT_EQ(in.len, 10u);
  EXPECT_EQ(memcmp(in_block, block, 10), 0);
  EXPECT_EQ(in_block[10], 0);
  EXPECT_EQ(fds[0], -1);  // no descriptors travelled
}

TEST(Ctlmsg, NameWithoutZeroByteGivesNoData) {
  Pair p;
  struct Case {
    std::string bytes;
    const char *name;
  } cases[] = {
      {std::string(40, 'n'), "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
      {std::string(32, 'm') + std::string(1, '\0') + "data", "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"},
      {"abc", "abc"},
  };
  for (const Case &c : cases) {
    // Sent directly, because send_ctlmsg() puts a zero byte after the name.
    ASSERT_EQ(send(p.a, c.bytes.data(), c.bytes.size(), 0), (ssize_t)c.bytes.size());
    char data[16];
    memset(data, 0, sizeof data);
    struct ctlmsg in;
    // Fills the name with non-zero bytes, so the terminator must come from recv_ctlmsg(). This
    // depends on name being the first member of the struct.
    memset(&in, 'Z', sizeof in.name);
    in.fds = nullptr;
    in.nfds = 0;
    in.data = data;
    in.len = sizeof data;
    EXPECT_EQ(recv_ctlmsg(p.b, &in), (int)c.bytes.size());
    EXPECT_STREQ(in.name, c.name);
    EXPECT_EQ(in.len, 0u);
    EXPECT_EQ(data[0], 0);
  }
}

TEST(Ctlmsg, FailuresAreLogged) {
  struct ctlmsg msg;
  memset(&msg, 0, sizeof msg);
  StderrCapture log;
  EXPECT_EQ(send_ctlmsg(-1, &msg), -1);
  EXPECT_EQ(recv_ctlmsg(-1, &msg), -1);
  std::string text = log.text();
  EXPECT_NE(text.find("  SYSERROR: send_ctlmsg(): net.cpp: "), std::string::npos) << text;
  EXPECT_NE(text.find("  SYSERROR: recv_ctlmsg(): net.cpp: "), std::string::npos) << text;
}

// --- wait_socket -------------------------------------------------------------

TEST(WaitSocket, ReadyTimeoutAndBadDescriptor) {
  Pair p;
  ASSERT_EQ(send(p.a, "x", 1, 0), 1);
  EXPECT_EQ(wait_socket(p.b, POLLIN, 1000), POLLIN);
  EXPECT_EQ(wait_socket(p.b, POLLIN | POLLOUT, 0), POLLIN | POLLOUT);
  char c;
  // Takes the waiting byte away, so the next wait for input has to run into its timeout.
  ASSERT_EQ(recv(p.b, &c, 1, 0), 1);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_socket(p.b, POLLIN, 100), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  // The lower bound allows 5 ms of rounding, and the wide upper bound allows for a busy machine.
  EXPECT_GE(ms, 95);
  EXPECT_LT(ms, 1500);

  // Duplicating and closing yields a number known to be unused. wait_socket() reports it as the
  // POLLNVAL event, not as -1.
  int closed = dup(1);
  close(closed);
  EXPECT_EQ(wait_socket(closed, POLLIN, 0), POLLNVAL);
}

}  // namespace

// The tests own their network (loopback only), /tmp and host name, and
// resolve names from their own host table.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Must come before the steps below: they change the host name, write to /tmp and mount over
  // /etc, which has to stay inside the private namespaces.
  if (!test_ns::enter(CLONE_NEWUTS) || !test_ns::private_tmp_and_net()) {
    fprintf(stderr, "cannot enter private namespaces: %s\n", strerror(errno));
    return 1;
  }
  if (sethostname(kHostName, strlen(kHostName)) != 0) return 1;
  FILE *hosts = fopen("/tmp/hosts", "w");
  FILE *nss = fopen("/tmp/nsswitch.conf", "w");
  if (!hosts || !nss) return 1;
  fprintf(hosts, "127.0.0.1 localhost\n127.0.1.7 %s\n127.0.2.9 simsvr.test\n", kHostName);
  // Restricts host lookups to the table, so an unknown name fails at once without a DNS query.
  fprintf(nss, "hosts: files\n");
  // Closing flushes the text to the files, so it is complete before they are mounted and read.
  fclose(hosts);
  fclose(nss);
  if (mount("/tmp/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      mount("/tmp/nsswitch.conf", "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
    fprintf(stderr, "cannot bind the host table: %s\n", strerror(errno));
    return 1;
  }
  // Multicast groups are joined on "any" interface: route them to loopback.
  int status = 0;
  // The redirect puts error messages of the command into the output that run() collects.
  net_test::run("ip route add 224.0.0.0/4 dev lo 2>&1", &status);
  // Only a warning, because just the multicast test needs this route.
  if (status != 0) fprintf(stderr, "no multicast route on loopback\n");
  return RUN_ALL_TESTS();
}
