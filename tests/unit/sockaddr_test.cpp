// Socket address helpers: text form, ports, comparison, copies, validity.
#include "lib/net/sockaddr.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include "lib/util/datalist.h"
#include "tests/unit/net_test_support.h"

using net_test::inet;
using net_test::sa;

namespace {

// One row of the parse table. For refused texts addr and port are fillers: the test returns before
// it reads them.
struct AtonCase {
  const char *text;
  bool ok;
  const char *addr;  // expected dotted form when ok
  int port;
};

const AtonCase kAtonCases[] = {
    {"10.0.0.1:56011", true, "10.0.0.1", 56011},
    {"192.168.1.20", true, "192.168.1.20", 0},
    {" 192.168.1.20", true, "192.168.1.20", 0},
    {"1.2.3.4x", true, "1.2.3.4", 0},
    {"1.2.3.4:80abc", true, "1.2.3.4", 80},
    {"1. 2.3.4", true, "1.2.3.4", 0},
    {"+1.2.3.4", true, "1.2.3.4", 0},
    {"0.0.0.0:0", true, "0.0.0.0", 0},
    {"255.255.255.255:65535", true, "255.255.255.255", 65535},
    {"1.2.3.4 :80", true, "1.2.3.4", 0},  // only a colon right after the address
    {"1.2.3.4: 80", true, "1.2.3.4", 80}, // the conversion skips the blank
    {"1.2.3", false, nullptr, 0},
    {"1.2.3.256", false, nullptr, 0},
    {"1.2.3.-1", false, nullptr, 0},
    {"1..2.3.4", false, nullptr, 0},
    {"1.2.3.4:", false, nullptr, 0},
    {"1.2.3.4:65536", false, nullptr, 0},
    {"1.2.3.4:-1", false, nullptr, 0},
    {"1.2.3.4:x", false, nullptr, 0},
    {"0x1.2.3.4", false, nullptr, 0},
    {"localhost", false, nullptr, 0},
    {"", false, nullptr, 0},
    {"1.2.3.99999999999999999999999", false, nullptr, 0},
    {"1 .2.3.4", false, nullptr, 0},
    {"1.2.3.4:99999999999999999999999", false, nullptr, 0},
};

class AtonTable : public ::testing::TestWithParam<AtonCase> {};

TEST_P(AtonTable, ParsesOrRefusesWithoutTouchingTheDestination) {
  const AtonCase &c = GetParam();
  unsigned char storage[SOCKADDR_STORAGE_SIZE];
  // A pattern that is neither zero nor a likely address byte, so a stray write shows up in the
  // byte checks below.
  memset(storage, 0xAB, sizeof storage);
  // The size goes in as the capacity of the destination and must come back unchanged, on success
  // and on refusal.
  int size = sizeof storage;
  int rc = sock_aton(c.text, (struct sockaddr *)storage, &size);
  EXPECT_EQ(size, (int)sizeof storage);
  if (!c.ok) {
    EXPECT_EQ(rc, -1) << c.text;
    for (unsigned char b : storage) ASSERT_EQ(b, 0xAB) << c.text;
    return;
  }
  ASSERT_EQ(rc, 0) << c.text;
  struct sockaddr_in want = inet(c.addr, c.port);
  // All 16 bytes are compared, so the padding after the address has to match as well as family,
  // port and address.
  EXPECT_EQ(memcmp(storage, &want, 16), 0) << c.text;
  // Only the 16 bytes of the record are written.
  for (size_t i = 16; i < sizeof storage; i++) ASSERT_EQ(storage[i], 0xAB) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, AtonTable, ::testing::ValuesIn(kAtonCases));

TEST(SockAton, CapacityIsTestedAfterTheParse) {
  // 15 is one byte short of an IPv4 record, 16 fits exactly, and 128 leaves room to spare.
  for (int cap : {15, 16, 128}) {
    struct sockaddr_in out;
    memset(&out, 0x5A, sizeof out);
    int size = cap;
    int rc = sock_aton("10.1.2.3:7", sa(&out), &size);
    EXPECT_EQ(size, cap);
    if (cap < 16) {
      EXPECT_EQ(rc, -1);
      const unsigned char *b = (const unsigned char *)&out;
      for (size_t i = 0; i < sizeof out; i++) ASSERT_EQ(b[i], 0x5A);
    } else {
      EXPECT_EQ(rc, 0);
      struct sockaddr_in want = inet("10.1.2.3", 7);
      EXPECT_EQ(memcmp(&out, &want, sizeof out), 0);
    }
  }
}

// The second destination is filled with 0xFF first: padding left unwritten by the parse would make
// two equal addresses compare as different. In the last step the ports 99 and 98 differ in their
// low byte, which makes the first address the greater one.
TEST(SockAton, TwoParsesCompareEqual) {
  struct sockaddr_in a, b;
  int size = 16;
  ASSERT_EQ(sock_aton("172.16.5.4:99", sa(&a), &size), 0);
  memset(&b, 0xFF, sizeof b);
  ASSERT_EQ(sock_aton("172.16.5.4:99", sa(&b), &size), 0);
  EXPECT_EQ(sockcmp(sa(&a), sa(&b)), 0);
  ASSERT_EQ(sock_aton("172.16.5.4:98", sa(&b), &size), 0);
  EXPECT_GT(sockcmp(sa(&a), sa(&b)), 0);
}

// Zeroing the record first keeps the path terminated and gives the bytes behind it a known value,
// which the comparisons of whole records rely on.
struct sockaddr_un unix_addr(const char *path) {
  struct sockaddr_un un;
  memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  strncpy(un.sun_path, path, sizeof un.sun_path - 1);
  return un;
}

TEST(SockNtopHost, TextWithAndWithoutPort) {
  // Port 0 means no port in the text; any other port is appended after a colon.
  struct sockaddr_in a = inet("10.1.2.3", 0);
  EXPECT_STREQ(sock_ntop_host(sa(&a), 16), "10.1.2.3");
  a = inet("10.1.2.3", 65535);
  EXPECT_STREQ(sock_ntop_host(sa(&a), 0), "10.1.2.3:65535");
  a = inet("255.255.255.255", 56011);
  EXPECT_STREQ(sock_ntop_host(sa(&a), 0), "255.255.255.255:56011");
  struct sockaddr_un un = unix_addr("/tmp/x");
  EXPECT_EQ(sock_ntop_host((struct sockaddr *)&un, sizeof un), nullptr);
}

// The text lives in one buffer that the next call overwrites, so a caller needing two addresses at
// once must copy the first.
TEST(SockNtopHost, SharesOneBuffer) {
  struct sockaddr_in a = inet("1.1.1.1"), b = inet("2.2.2.2");
  char *first = sock_ntop_host(sa(&a), 0);
  char *second = sock_ntop_host(sa(&b), 0);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "2.2.2.2");
}

TEST(SockLen, ByFamily) {
  struct sockaddr_in in = inet("1.2.3.4");
  EXPECT_EQ(socklen(sa(&in)), 16);
  struct sockaddr_un un = unix_addr("/x");
  EXPECT_EQ(socklen((struct sockaddr *)&un), (int)sizeof(struct sockaddr_un));
  // Family 0 is measured like an IPv4 record.
  unsigned char zero[SOCKADDR_STORAGE_SIZE] = {};
  EXPECT_EQ(socklen((struct sockaddr *)zero), 16);
  zero[0] = 10;  // AF_INET6: still 16
  EXPECT_EQ(socklen((struct sockaddr *)zero), 16);
}

TEST(SockPort, GetAndSet) {
  struct sockaddr_in in = inet("1.2.3.4", 56011);
  EXPECT_EQ(getsockport(sa(&in)), 56011);
  // The return value is the port as passed in, while the record keeps only its low 16 bits: 65616
  // comes back, 80 is stored.
  EXPECT_EQ(setsockport(sa(&in), 65536 + 80), 65536 + 80);
  EXPECT_EQ(getsockport(sa(&in)), 80);
  EXPECT_EQ(in.sin_port, htons(80));
  EXPECT_EQ(setsockport(sa(&in), 65535), 65535);
  EXPECT_EQ(getsockport(sa(&in)), 65535);

  // Without a port field, both calls answer -1 and the record must stay as it was, byte for byte.
  struct sockaddr_un un = unix_addr("/tmp/sock");
  struct sockaddr_un before = un;
  EXPECT_EQ(getsockport((struct sockaddr *)&un), -1);
  EXPECT_EQ(setsockport((struct sockaddr *)&un, 80), -1);
  EXPECT_EQ(memcmp(&un, &before, sizeof un), 0);
}

TEST(SockCmp, FamiliesAndBytes) {
  struct sockaddr_in a = inet("10.0.0.1", 5), b = inet("10.0.0.2", 5);
  struct sockaddr_un un = unix_addr("/tmp/a");
  // The -1 for different families does not follow the family numbers: on Linux AF_INET is 2 and
  // AF_UNIX is 1, yet the IPv4 side is reported as the smaller.
  EXPECT_EQ(sockcmp(sa(&a), (struct sockaddr *)&un), -1);
  EXPECT_LT(sockcmp(sa(&a), sa(&b)), 0);
  EXPECT_GT(sockcmp(sa(&b), sa(&a)), 0);
  struct sockaddr_un un2 = unix_addr("/tmp/a");
  EXPECT_EQ(sockcmp((struct sockaddr *)&un, (struct sockaddr *)&un2), 0);
  un2.sun_path[sizeof un2.sun_path - 1] = 'z';  // the whole record counts
  EXPECT_NE(sockcmp((struct sockaddr *)&un, (struct sockaddr *)&un2), 0);
}

TEST(SockCpy, CopiesIpv4Only) {
  struct sockaddr_in src = inet("192.0.2.1", 9);
  unsigned char dst[SOCKADDR_STORAGE_SIZE];
  memset(dst, 0xEE, sizeof dst);
  EXPECT_EQ(sockcpy(dst, &src), 16);
  EXPECT_EQ(memcmp(dst, &src, 16), 0);
  // The first byte behind the 16 copied ones still holds the fill, so the copy did not run on into
  // the larger buffer.
  EXPECT_EQ(dst[16], 0xEE);

  struct sockaddr_un un = unix_addr("/tmp/a");
  memset(dst, 0xEE, sizeof dst);
  EXPECT_EQ(sockcpy(dst, &un), -1);
  // The first byte belongs to the family, so a copy that had begun would have changed it.
  EXPECT_EQ(dst[0], 0xEE);
}

TEST(SockNCpy, CapacityAndSourceLength) {
  struct sockaddr_in src = inet("192.0.2.1", 9);
  struct sockaddr_in dst;
  memset(&dst, 0, sizeof dst);
  {
    StderrCapture log;
    // Too little room is refused silently, whereas the short source length further down leaves a
    // log line from is_valid_addr().
    EXPECT_EQ(sockncpy(sa(&dst), 15, sa(&src), 16), -1);
    EXPECT_EQ(log.text(), "");
  }
  // The destination was zeroed, so a family of 0 shows that the refused copy did not set it.
  EXPECT_EQ(dst.sin_family, 0);
  {
    StderrCapture log;
    EXPECT_EQ(sockncpy(sa(&dst), 128, sa(&src), 8), -1);
    EXPECT_NE(log.text().find("  FAILED: is_valid_addr(): sockaddr.cpp: "), std::string::npos)
        << log.text();
  }
  EXPECT_EQ(dst.sin_family, 0);
  EXPECT_EQ(sockncpy(sa(&dst), 16, sa(&src), 16), 16);
  EXPECT_EQ(sockcmp(sa(&dst), sa(&src)), 0);
  // The capacity is compared unsigned.
  EXPECT_EQ(sockncpy(sa(&dst), (unsigned)-1, sa(&src), 0), 16);
}

// Length 0 stands for "not given" and passes for IPv4; from 1 to 15 the record would be cut short,
// which is refused and logged. A Unix address is refused without a log line, even at its full
// length of 110.
TEST(IsValidAddr, LengthsAndFamilies) {
  struct sockaddr_in in = inet("1.2.3.4");
  struct sockaddr_un un = unix_addr("/a");
  struct Case {
    const struct sockaddr *addr;
    int len;
    int want;
    bool logged;
  } cases[] = {
      {sa(&in), 0, 1, false},  {sa(&in), 16, 1, false},
      {sa(&in), 128, 1, false}, {sa(&in), 1, 0, true},
      {sa(&in), 15, 0, true},  {(struct sockaddr *)&un, 0, 0, false},
      {(struct sockaddr *)&un, 110, 0, false},
  };
  for (const Case &c : cases) {
    // A fresh capture for each row, so a line logged for one case cannot satisfy the next.
    StderrCapture log;
    EXPECT_EQ(is_valid_addr(c.addr, c.len), c.want) << c.len;
    std::string text = log.text();
    EXPECT_EQ(text.find("FAILED: is_valid_addr()") != std::string::npos, c.logged)
        << c.len << ": " << text;
  }
}

TEST(IsMulticastAddr, Range) {
  struct Case {
    const char *addr;
    int want;
  } cases[] = {{"224.0.0.1", 1}, {"239.255.255.255", 1}, {"240.0.0.1", 0},
               {"223.255.255.255", 0}, {"10.0.0.1", 0}};
  for (const Case &c : cases) {
    struct sockaddr_in in = inet(c.addr);
    EXPECT_EQ(is_multicast_addr(sa(&in), 16), c.want) << c.addr;
  }
  struct sockaddr_un un = unix_addr("/a");
  EXPECT_EQ(is_multicast_addr((struct sockaddr *)&un, 0), -1);
  struct sockaddr_in in = inet("224.0.0.1");
  StderrCapture log;
  EXPECT_EQ(is_multicast_addr(sa(&in), 4), -1);
  EXPECT_NE(log.text().find("FAILED: is_valid_addr()"), std::string::npos);
}

TEST(SockaddrTypeinfo, CopiesThroughSockcpy) {
  EXPECT_STREQ(__sockaddr_typeinfo.name, "sockaddr");
  // The size is that of the slot for an address, not of what is copied: an IPv4 source fills 16 of
  // the 128 bytes.
  EXPECT_EQ(__sockaddr_typeinfo.size, 128);
  EXPECT_EQ(__sockaddr_typeinfo.init, nullptr);
  EXPECT_EQ(__sockaddr_typeinfo.free, nullptr);
  ASSERT_NE(__sockaddr_typeinfo.copy, nullptr);
  struct sockaddr_in src = inet("198.51.100.7", 4242);
  unsigned char dst[128] = {};
  EXPECT_EQ(__sockaddr_typeinfo.copy(dst, &src), 16);
  EXPECT_EQ(memcmp(dst, &src, 16), 0);
  struct sockaddr_un un = unix_addr("/a");
  EXPECT_EQ(__sockaddr_typeinfo.copy(dst, &un), -1);
}

TEST(SockaddrTypeinfo, TypedListClonesAddresses) {
  struct sockaddr_in src = inet("198.51.100.7", 4242);
  void *copy = type_clone(&__sockaddr_typeinfo, &src);
  ASSERT_NE(copy, nullptr);
  // Only the 16 bytes of the IPv4 record are compared; the test makes no demand on the rest of the
  // clone.
  EXPECT_EQ(memcmp(copy, &src, 16), 0);
  type_free(&__sockaddr_typeinfo, copy);
}

}  // namespace
