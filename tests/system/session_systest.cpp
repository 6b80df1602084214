// SIM requests and answers in line mode: the datagrams of a request with
// their copies, resends and their timing, the end of a request, duplicate
// suppression, and which received datagrams are ignored.
#include <cstring>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

// Takes hex digits without spaces, as hex_plain gives them; hex puts a space between bytes and
// serves here for comparisons and messages.
std::string simdata_line(const std::string &hexd) { return "+SIMDATA: \"" + hexd + "\"\n"; }

Bytes b(std::initializer_list<uint8_t> v) { return Bytes(v); }

class SessionTest : public ServiceTest {
 protected:
  // Waits for the SIM-data datagram with this seq and payload, and its copy.
  std::optional<Datagram> expect_sim(int line, int32_t seq, const Bytes &payload, int timeout_ms) {
    Bytes want = expected_sim(line, seq, payload);
    // A request and its copy are the same bytes, so the same wait is made twice: the first match
    // is the request, the second its copy. The returned datagram is the first one, which is what
    // resend gaps are measured from.
    auto first = wait_exact(line, want, timeout_ms);
    EXPECT_TRUE(first) << "no SIM-data datagram seq " << seq << " " << hex(want);
    // EXPECT does not stop the test, so an empty result goes back to the caller, which needs its
    // own ASSERT_TRUE before it reads the datagram.
    if (!first) return first;
    auto copy = wait_exact(line, want, ms(500));
    EXPECT_TRUE(copy) << "no copy of SIM-data seq " << seq;
    if (copy) {
      EXPECT_TRUE(is_copy_pair(*first, *copy));
    }
    return first;
  }
};

// Checks the digest helpers themselves, without launching the service.
TEST(Oracle, Md5MatchesRfc1321Vectors) {
  struct { const char *in, *out; } v[] = {
      {"", "d4 1d 8c d9 8f 00 b2 04 e9 80 09 98 ec f8 42 7e"},
      {"abc", "90 01 50 98 3c d2 4f b0 d6 96 3f 7d 28 e1 7f 72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57 ed f4 a2 2b e3 c9 55 ac 49 da 2e 21 07 b6 7a"}};
  for (auto &c : v) {
    Digest d = md5(c.in, strlen(c.in));
    EXPECT_EQ(hex(d), c.out) << c.in;
  }
  // The text is the key, the first number in decimal and the second in hex: 101 is 0x65, hence "k"
  // + "7" + "65".
  EXPECT_EQ(digest_text("k", 7, 101), "k765");
  EXPECT_EQ(digest_text("k", -2147483647 - 1, -1), "k-2147483648ffffffff");
}

TEST_F(SessionTest, KeepAliveBytesForId101) {
  launch();
  // A SIM-change command makes the channel send a keep-alive at once.
  to_line(1, server_datagram(T_SIMCHANGE));
  // Little-endian fields: the id 101 (0x65) at offset 4, the type at 8 and the sequence number at
  // 12, which in this keep-alive equals the id. The 16 digest bytes follow at offset 16.
  Bytes want = {0x78, 0x56, 0x21, 0x43, 0x65, 0, 0, 0, 0x01, 0x00, 0x02, 0x00, 0x65, 0, 0, 0};
  std::string text = key + "101" + "65";
  Digest d = md5(text.data(), text.size());
  want.insert(want.end(), d.begin(), d.end());
  auto ka = wait_exact(1, want, ms(2000));
  ASSERT_TRUE(ka) << "keep-alive is not " << hex(want);
  auto copy = wait_exact(1, want, ms(500));
  ASSERT_TRUE(copy);
  EXPECT_TRUE(is_copy_pair(*ka, *copy));
}

TEST_F(SessionTest, RequestGoesOutWithSeqZeroAndCopy) {
  launch();
  ASSERT_TRUE(tel_send(1, simdata_line("a0a40000027f20")));
  expect_sim(1, 0, b({0xa0, 0xa4, 0x00, 0x00, 0x02, 0x7f, 0x20}), ms(2000));
}

TEST_F(SessionTest, UnansweredRequestIsResentThreeTimesWithNewSeqs) {
  launch();
  // The second round shows that a new request gets three resends of its own, while the sequence
  // numbers run on: 0 to 3, then 4 to 7.
  for (int round = 0; round < 2; round++) {
    Bytes req = b({0xa0, 0xc0, 0x00, 0x00, (uint8_t)(0x10 + round)});
    size_t mark = svc.err_size();
    ASSERT_TRUE(tel_send(1, simdata_line(hex_plain(req))));
    int32_t base = round * 4;
    std::vector<int64_t> at;
    for (int k = 0; k < 4; k++) {
      auto d = expect_sim(1, base + k, req, ms(k == 0 ? 2000 : 1000));
      ASSERT_TRUE(d) << "send " << k << " of round " << round;
      at.push_back(d->t_us);
    }
    for (int k = 1; k < 4; k++) {
      double gap = (at[k] - at[k - 1]) / 1000.0;
      EXPECT_GE(gap, 395) << "resend " << k << " too early";
      EXPECT_LE(gap, 400 + 100 * target().slack()) << "resend " << k << " too late";
    }
    // Given up at 1600 ms: nothing more follows.
    expect_no_dgram(ms(900), of_type(1, T_SIMDATA), "after the third resend");
    // The count covers the whole log since the start, so it is 3 after the first round and 6 after
    // the second; mark only shortens the failure message.
    EXPECT_EQ(svc.count_err("cli 101 no response resend"), (size_t)(3 * (round + 1)))
        << svc.err().substr(mark);
  }
}

TEST_F(SessionTest, NewRequestReplacesPendingOneAndKeepsItsCount) {
  launch();
  Bytes a = b({0xa0, 0xb0, 0x00, 0x00, 0x01}), c = b({0xa0, 0xb2, 0x01, 0x04, 0x1c});
  ASSERT_TRUE(tel_send(1, simdata_line(hex_plain(a))));
  ASSERT_TRUE(expect_sim(1, 0, a, ms(2000)));
  ASSERT_TRUE(expect_sim(1, 1, a, ms(1000)));  // first resend of a
  ASSERT_TRUE(tel_send(1, simdata_line(hex_plain(c))));
  ASSERT_TRUE(expect_sim(1, 2, c, ms(1000)));
  // c is resent in a's place, and the count goes on from a's one resend.
  ASSERT_TRUE(expect_sim(1, 3, c, ms(1000)));
  // Sequence 1 was a's resend, 2 the first sending of c, and 3 and 4 its resends: three resends in
  // all, not three for each request.
  ASSERT_TRUE(expect_sim(1, 4, c, ms(1000)));
  expect_no_dgram(ms(900), of_type(1, T_SIMDATA), "after the third resend in all");
  EXPECT_EQ(svc.count_err("cli 101 no response resend"), 3u);
}

TEST_F(SessionTest, AnswerAfterResendEndsRequest) {
  launch();
  Bytes req = b({0xa0, 0xb0, 0x00, 0x00, 0x0a});
  ASSERT_TRUE(tel_send(1, simdata_line("a0b000000a")));
  ASSERT_TRUE(expect_sim(1, 0, req, ms(2000)));
  ASSERT_TRUE(expect_sim(1, 1, req, ms(1000)));  // first resend
  // Sequence 77 matches neither of the request's numbers 0 and 1: the answer ends the request all
  // the same.
  to_line(1, server_datagram(T_SIMDATA, 101, 77, b({0x90, 0x00})));
  EXPECT_TRUE(wait_tel(1, "AT+SIMDATA=\"9000\"\n", ms(1000)));
  expect_no_dgram(ms(1000), of_type(1, T_SIMDATA), "resend after the answer");
  EXPECT_EQ(svc.count_err("no response resend"), 1u);
}

TEST_F(SessionTest, AnswerBytesBecomeLowercaseHexLine) {
  launch();
  to_line(1, server_datagram(T_SIMDATA, 101, 1, b({0x9f, 0xa0, 0x0b})));
  EXPECT_TRUE(wait_tel(1, "AT+SIMDATA=\"9fa00b\"\n", ms(1000)));
  // A fresh sequence number is needed here, since a second 1 within 2000 ms would be dropped as a
  // duplicate.
  to_line(1, server_datagram(T_SIMDATA, 101, 2));
  EXPECT_TRUE(wait_tel(1, "AT+SIMDATA=\"\"\n", ms(1000))) << "empty answer";
}

TEST_F(SessionTest, DuplicateSeqDroppedFor2000ms) {
  launch();
  // Taken before the first send, so the service's 2000 ms cannot have begun earlier than t0.
  int64_t t0 = now_ms();
  to_line(1, server_datagram(T_SIMDATA, 101, 5, b({0x90, 0x00})));
  ASSERT_TRUE(wait_tel(1, "AT+SIMDATA=\"9000\"\n", ms(1000)));
  usleep(100 * 1000);
  // The payload differs from the first answer's, so a duplicate that got through would show as its
  // own line.
  to_line(1, server_datagram(T_SIMDATA, 101, 5, b({0x6f, 0x00})));
  // Another seq is delivered at once, so the duplicate had its chance.
  to_line(1, server_datagram(T_SIMDATA, 101, 6, b({0x61, 0x10})));
  ASSERT_TRUE(wait_tel(1, "AT+SIMDATA=\"6110\"\n", ms(1000)));
  expect_no_tel(1, 200, "AT+SIMDATA=\"6f00\"\n");
  // Still remembered late in its 2000 ms.
  while (now_ms() < t0 + 1600) usleep(10000);
  to_line(1, server_datagram(T_SIMDATA, 101, 5, b({0x6f, 0x02})));
  expect_no_tel(1, 200, "AT+SIMDATA=\"6f02\"\n");
  // After 2000 ms the number is forgotten.
  int64_t wait_until = t0 + 2100 + ms(100);
  while (now_ms() < wait_until) usleep(10000);
  // Duplicates came at about 100 and 1600 ms, yet the wait is counted from t0: a repeat must not
  // renew the 2000 ms.
  to_line(1, server_datagram(T_SIMDATA, 101, 5, b({0x6f, 0x01})));
  EXPECT_TRUE(wait_tel(1, "AT+SIMDATA=\"6f01\"\n", ms(1000)));
}

TEST_F(SessionTest, DatagramsFromOtherSourcesAreIgnored) {
  launch();
  UdpPeer other_port, other_addr;
  ASSERT_TRUE(other_port.open("127.0.0.1", 0));
  // One stranger has the server's address but a port picked by the system, the other the server's
  // port but another address, so each half of the source check is tried alone.
  ASSERT_TRUE(other_addr.open("127.0.0.2", server_port));
  ASSERT_TRUE(other_port.send_to(server_datagram(T_MSRB), port_of(1)));
  ASSERT_TRUE(other_addr.send_to(server_datagram(T_MSRB), port_of(1)));
  ASSERT_TRUE(other_port.send_to(server_datagram(T_SIMDATA, 101, 1, b({0x90, 0})), port_of(1)));
  ASSERT_TRUE(other_addr.send_to(server_datagram(T_NETCHECK, 0, 0, b({1, 2, 3})), port_of(1)));
  expect_no_tel(1, ms(400));
  EXPECT_FALSE(other_addr.recv(50)) << "echo went to a stranger";
  EXPECT_EQ(svc.err().find("module reboot"), std::string::npos);
  // The real server is still heard.
  to_line(1, server_datagram(T_MSRB));
  EXPECT_TRUE(wait_tel(1, "MSRB\n", ms(1000)));
}

TEST_F(SessionTest, WrongMagicAndUnknownTypeIgnored) {
  launch();
  Bytes bad = server_datagram(T_MSRB);
  bad[3] = 0x44;
  to_line(1, bad);
  to_line(1, server_datagram(77));
  to_line(1, server_datagram(T_MSRB + 256));  // high byte of type counts
  expect_no_tel(1, ms(400));
  expect_no_dgram(50, any_from(1), "answer to an ignored datagram");
  to_line(1, server_datagram(T_MHRB));
  EXPECT_TRUE(wait_tel(1, "MHRB\n", ms(1000)));
}

TEST_F(SessionTest, ShortAndOversizedDatagramsAreSafe) {
  launch();
  // A SIM-data header cut short, and one of 1500 bytes of which only 1024
  // are read: the answer line is cut at 1000 characters.
  Bytes shortd = server_datagram(T_SIMDATA, 101, 9);
  // 20 bytes leave the 16 bytes of fields and only 4 of the 16 digest bytes.
  shortd.resize(20);
  to_line(1, shortd);
  Bytes payload(1468);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)i;
  to_line(1, server_datagram(T_SIMDATA, 101, 10, payload));
  std::optional<Datagram> d;
  // The cut datagram may or may not yield a short line, so short lines are skipped until the long
  // one comes. A timeout leaves d empty and ends the loop.
  for (int i = 0; i < 3 && (d = tel[0]->recv(ms(1000))); i++) {
    std::string s(d->bytes.begin(), d->bytes.end());
    if (s.size() > 100) break;
  }
  ASSERT_TRUE(d);
  std::string s(d->bytes.begin(), d->bytes.end());
  // The 992 payload bytes that fit in 1024 after the 32-byte header would need 1984 hex digits.
  // The cut leaves the 12-character prefix and 988 digits, then the newline: 1001.
  ASSERT_EQ(s.size(), 1001u) << s.substr(0, 80);
  EXPECT_EQ(s.substr(0, 20), "AT+SIMDATA=\"00010203");
  EXPECT_EQ(s.back(), '\n');
  // Still serving.
  to_line(1, server_datagram(T_NOBND));
  EXPECT_TRUE(wait_tel(1, "MNOBND\n", ms(1000)));
}

TEST_F(SessionTest, NetworkCheckIsEchoedFromOffset8) {
  launch();
  Bytes in = server_datagram(T_NETCHECK, 0x01020304, 0x05060708, b({9, 10, 11, 12, 13, 14, 15, 16}));
  ASSERT_EQ(in.size(), 40u);
  // Overwrites the digest with 0xe0 to 0xef, so the echo must carry these bytes back unchanged and
  // cannot depend on a valid digest.
  for (size_t i = 16; i < 32; i++) in[i] = (uint8_t)(0xd0 + i);
  to_line(1, in);
  Bytes want(in.begin() + 8, in.end());
  // The echo keeps the length of 40: the 32 bytes from offset 8 on, then 8 zero bytes.
  want.resize(40, 0);
  auto echo = wait_exact(1, want, ms(1000));
  ASSERT_TRUE(echo) << "echo of " << hex(in);
  expect_no_dgram(ms(200), [&](const Datagram &d) { return d.bytes == want; }, "echo copy");
}

}  // namespace
