// The capture dissector (tools/dissector/vok_module.lua) through tshark, on
// a capture of real traffic: the service runs against the test's SIM
// server, and the test writes every datagram both ways into a pcap file
// (raw IPv4 on loopback, the kernel's receive times), plus one datagram
// with a wrong digest, as a forged or mis-keyed gateway would send it.
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

#ifndef VOK_SOURCE_DIR
// dissect() puts this before /tools/dissector/vok_module.lua, so it has to name the root of the
// source tree, without a slash at the end.
#define VOK_SOURCE_DIR ""
#endif

// An absolute path, because SetUp() checks this very file for execute permission and dissect()
// then starts it.
const char kTshark[] = "/usr/bin/tshark";

struct Packet {
  int64_t t_us;
  uint16_t sport, dport;
  Bytes data;
};

void put16be(Bytes &b, uint16_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}

// Written byte by byte, so the file comes out little-endian on any host.
void put32le(std::ofstream &out, uint32_t v) {
  char c[4] = {(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)};
  out.write(c, 4);
}

// IPv4 127.0.0.1 -> 127.0.0.1 and UDP around the datagram.
Bytes ip_udp(const Packet &p) {
  Bytes b;
  // IPv4 header, UDP header and payload: a 32-byte datagram gives 60, which put16be() stores as 00
  // 3c.
  uint16_t total = (uint16_t)(20 + 8 + p.data.size());
  b.insert(b.end(), {0x45, 0});
  put16be(b, total);
  // Don't fragment, TTL 64, protocol 17 (UDP), then the header checksum, which must be zero while
  // the sum below is taken, and the two addresses.
  b.insert(b.end(), {0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
  uint32_t sum = 0;
  // The sum covers just the 20 header bytes, as ten big-endian words, with the carries folded back
  // in. For a total length of 60 it is 0x1c34f, folded 0xc350, and its complement 0x3caf goes into
  // bytes 10 and 11.
  for (size_t i = 0; i < 20; i += 2) sum += (uint32_t)(b[i] << 8 | b[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  b[10] = (uint8_t)(~sum >> 8);
  b[11] = (uint8_t)~sum;
  put16be(b, p.sport);
  put16be(b, p.dport);
  put16be(b, (uint16_t)(8 + p.data.size()));
  put16be(b, 0);  // no UDP checksum
  b.insert(b.end(), p.data.begin(), p.data.end());
  return b;
}

// Sorts its own copy by time. The sort is stable, so datagrams with equal times keep the order
// given; a caller that wants frame numbers has to sort its list the same way.
bool write_pcap(const std::string &path, std::vector<Packet> packets) {
  std::stable_sort(packets.begin(), packets.end(),
                   [](const Packet &a, const Packet &b) { return a.t_us < b.t_us; });
  std::ofstream out(path, std::ios::binary);
  // This magic number announces time stamps in seconds and microseconds, which is how each record
  // below splits t_us.
  put32le(out, 0xa1b2c3d4);
  put32le(out, 2 | (4u << 16));  // version 2.4
  put32le(out, 0);
  put32le(out, 0);
  put32le(out, 65535);
  put32le(out, 101);  // LINKTYPE_RAW: IPv4 packets
  for (auto &p : packets) {
    Bytes frame = ip_udp(p);
    put32le(out, (uint32_t)(p.t_us / 1000000));
    put32le(out, (uint32_t)(p.t_us % 1000000));
    // Captured length and original length are the same, since no frame is cut.
    put32le(out, (uint32_t)frame.size());
    put32le(out, (uint32_t)frame.size());
    out.write(reinterpret_cast<const char *>(frame.data()), (std::streamsize)frame.size());
  }
  return (bool)out;
}

// The order here is the order of tshark's columns: dissect() requests the fields in this order and
// assigns the values by index. frame.number has to stay, as it is the key of the rows.
const std::vector<std::string> kFields = {
    "frame.number", "vok.type",        "vok.seq",        "vok.direction",  "vok.digest.status",
    "vok.apdu.command", "vok.copy_of", "vok.resend_of",  "vok.answer_to",  "vok.answered_in",
    "vok.duplicate_of", "vok.imei",    "vok.limit1",     "vok.limit2",     "vok.call_time",
    "vok.state",     "vok.echo.ok",    "vok.line",       "vok.gateway",    "vok.apdu.sw",
    "vok.apdu.file_id", "_ws.expert.message"};

using Row = std::map<std::string, std::string>;

class DissectorTest : public ServiceTest {
 protected:
  std::vector<Packet> sent;  // by the test's SIM server

  void SetUp() override {
    ServiceTest::SetUp();
    if (access(kTshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  }

  // Tests here send through this and not through to_line() directly, or the datagram would be
  // missing from the capture. The time is taken before sending, so that the service's reaction
  // cannot sort ahead of its cause. Port 0 stands for the line's own port.
  void send(int line, const Bytes &b, uint16_t port = 0) {
    uint16_t to = port ? port : port_of(line);
    sent.push_back({now_us(), server_port, to, b});
    to_line(line, b, to);
  }

  std::vector<Packet> capture() {
    std::vector<Packet> all = sent;
    for (auto &d : server.history()) all.push_back({d.t_us, d.from_port, server_port, d.bytes});
    return all;
  }

  // tshark's fields of every frame, by frame number.
  std::map<int, Row> dissect(const std::string &pcap, const std::string &key, std::string *out) {
    // Two passes (-2) let a frame show what only a later frame reveals, as vok.answered_in does.
    // Columns are split at "|", and several values of one field are joined with ";".
    std::vector<std::string> argv = {kTshark, "-2", "-r", pcap, "-X",
                                     std::string("lua_script:") + VOK_SOURCE_DIR +
                                         "/tools/dissector/vok_module.lua",
                                     "-o", "vok.key:" + key, "-T", "fields", "-E", "separator=|",
                                     "-E", "occurrence=a", "-E", "aggregator=;"};
    for (auto &f : kFields) {
      argv.push_back("-e");
      argv.push_back(f);
    }
    Process p;
    std::map<int, Row> rows;
    if (!p.run(argv, {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp/home"}})) return rows;
    int status = p.wait_exit(60000);
    *out = p.out() + p.err();
    // A failed run gives no rows, so the caller's comparison of counts fails and prints tshark's
    // output from *out.
    if (status != 0) return rows;
    std::istringstream in(p.out());
    for (std::string l; std::getline(in, l);) {
      Row r;
      std::istringstream cols(l);
      std::string v;
      for (size_t i = 0; i < kFields.size(); i++) {
        // Once the line is used up, getline leaves v as it was; without the clear, missing columns
        // would repeat the last value.
        if (!std::getline(cols, v, '|')) v.clear();
        r[kFields[i]] = v;
      }
      rows[atoi(r["frame.number"].c_str())] = r;
    }
    return rows;
  }
};

// The frame whose bytes are these, sent from `from` (first match after
// frame `after`).
int frame_of(const std::vector<Packet> &sorted, const Bytes &b, uint16_t from, int after = 0) {
  // Frame numbers start at 1, so index `after` is already the frame behind `after`: with 5 the
  // search begins at frame 6. The result 0 means not found.
  for (size_t i = (size_t)after; i < sorted.size(); i++)
    if (sorted[i].data == b && sorted[i].sport == from) return (int)i + 1;
  return 0;
}

TEST_F(DissectorTest, DecodesRealTrafficRelatesItAndFlagsAWrongDigest) {
  mkdir("/tmp/home", 0755);
  launch();
  // SELECT MF, answered at once, and the answer again (a duplicate).
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0a40000023f00\"\n"));
  ASSERT_TRUE(wait_exact(1, expected_sim(1, 0, Bytes{0xa0, 0xa4, 0, 0, 2, 0x3f, 0}), ms(2000)));
  Bytes select_answer = channel_datagram(key, 101, T_SIMDATA, 900, Bytes{0x9f, 0x16});
  send(1, select_answer);
  ASSERT_TRUE(wait_tel(1, "AT+SIMDATA=\"9f16\"\n", ms(2000)));
  send(1, select_answer);
  // GET RESPONSE: the first sending unanswered, answered after the resend.
  ASSERT_TRUE(wait_exact(1, expected_sim(1, 0, Bytes{0xa0, 0xa4, 0, 0, 2, 0x3f, 0}), ms(2000)));
  ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0c0000016\"\n"));
  Bytes get_response = {0xa0, 0xc0, 0, 0, 0x16};
  // The first sending carries number 1 and is left unanswered; number 2 can only be the resend.
  ASSERT_TRUE(wait_exact(1, expected_sim(1, 2, get_response), ms(3000)));
  // 22 bytes are the 0x16 that the SELECT answer 9f16 announced and GET RESPONSE asked for; the
  // status word 9000 follows them.
  Bytes response(22, 0x11);
  response.insert(response.end(), {0x90, 0x00});
  send(1, channel_datagram(key, 101, T_SIMDATA, 901, response));
  ASSERT_TRUE(wait_tel(1, "AT+SIMDATA=\"" + hex_plain(response) + "\"\n", ms(2000)));
  // Call time and a busy module.
  ASSERT_TRUE(tel_send(1, "GEXP42\n"));
  ASSERT_TRUE(tel_send(1, "MBUSY\n"));
  uint8_t call[4] = {42, 0, 0, 0};
  ASSERT_TRUE(wait_exact(1, expected(1, T_CALLTIME, call), ms(2000)));
  ASSERT_TRUE(wait_exact(1, expected(1, T_BUSY), ms(2000)));
  // Commands with values: IMEI, limits; a network check and its echo.
  Bytes imei = server_datagram(T_SETIMEI, 101, 0);
  std::string digits = "490154203237518";
  std::copy(digits.begin(), digits.end(), imei.begin() + 12);
  // The 15 digits fill bytes 12 to 26; the rest of the header is cleared so that nothing stands
  // behind the IMEI.
  for (int i = 27; i < 32; i++) imei[i] = 0;
  send(1, imei);
  Bytes limits = server_datagram(T_LIMIT, 101, 0);
  put_le32(limits, 12, (uint32_t)-1);
  put_le32(limits, 16, 3600);
  send(1, limits);
  Bytes check = channel_datagram(key, 101, T_NETCHECK, 101, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  send(1, check);
  ASSERT_TRUE(wait_tel(1, "MRSIMEI490154203237518\n", ms(2000)));
  // An echo repeats the request from its byte 8 on, so the type is found at byte 0 here.
  ASSERT_TRUE(wait_dgram([](const Datagram &d) { return d.bytes.size() == 40 && d.bytes[0] == 100; },
                         ms(2000)));
  drain(100);
  // Datagrams that arrive after this call get no frame, so all waits and the drain come first.
  std::vector<Packet> packets = capture();
  // A keep-alive of line 1 with one digest bit wrong.
  Bytes forged = expected(1, T_KEEPALIVE);
  // The flipped bit also makes these bytes unlike any genuine keep-alive, so frame_of() finds just
  // this frame.
  forged[20] ^= 0x01;
  packets.push_back({now_us(), port_of(1), server_port, forged});
  ASSERT_TRUE(write_pcap("/tmp/vok.pcap", packets));
  // write_pcap() sorted only its copy; the same stable sort here makes packets[i] frame i + 1, on
  // which every frame_of() below relies.
  std::stable_sort(packets.begin(), packets.end(),
                   [](const Packet &a, const Packet &b) { return a.t_us < b.t_us; });

  std::string out;
  auto rows = dissect("/tmp/vok.pcap", key, &out);
  ASSERT_EQ(rows.size(), packets.size()) << out;
  auto n = [](int f) { return std::to_string(f); };

  // Header and digest of every datagram; line and gateway from the id.
  int login = frame_of(packets, expected(1, T_LOGIN), port_of(1));
  ASSERT_GT(login, 0);
  EXPECT_EQ(rows[login]["vok.type"], "3");
  EXPECT_EQ(rows[login]["vok.line"], "1");
  EXPECT_EQ(rows[login]["vok.gateway"], "1");
  EXPECT_EQ(rows[login]["vok.direction"], "to server");
  // The copy has the same bytes as the login, so the search has to start behind the first one.
  int login_copy = frame_of(packets, expected(1, T_LOGIN), port_of(1), login);
  EXPECT_EQ(rows[login_copy]["vok.copy_of"], n(login));
  int forged_frame = frame_of(packets, forged, port_of(1));
  for (auto &[f, r] : rows) {
    if (f == forged_frame || r["vok.type"].empty()) continue;
    if (r["vok.type"] == "43" || r["vok.type"] == "44") continue;  // values where the digest stands
    EXPECT_EQ(r["vok.digest.status"], "ok") << "frame " << f << "\n" << out;
  }
  EXPECT_EQ(rows[forged_frame]["vok.digest.status"], "bad") << out;
  EXPECT_NE(rows[forged_frame]["_ws.expert.message"].find("Digest does not match the key"),
            std::string::npos) << out;

  // SIM data as APDUs, each answer with its request, the duplicate, the resend.
  int select = frame_of(packets, expected_sim(1, 0, Bytes{0xa0, 0xa4, 0, 0, 2, 0x3f, 0}), port_of(1));
  int answer = frame_of(packets, select_answer, server_port);
  int dup = frame_of(packets, select_answer, server_port, answer);
  EXPECT_EQ(rows[select]["vok.apdu.command"], "SELECT");
  EXPECT_EQ(rows[select]["vok.apdu.file_id"], "0x3f00");
  EXPECT_EQ(rows[select]["vok.answered_in"], n(answer));
  EXPECT_EQ(rows[answer]["vok.answer_to"], n(select));
  EXPECT_EQ(rows[answer]["vok.apdu.sw"], "0x9f16");
  EXPECT_EQ(rows[answer]["vok.direction"], "to gateway");
  EXPECT_EQ(rows[dup]["vok.duplicate_of"], n(answer));
  // A resend has the same APDU under a new number (1, then 2), while a copy repeats all the bytes;
  // hence resend_of for one and copy_of for the other.
  int first_get = frame_of(packets, expected_sim(1, 1, get_response), port_of(1));
  int resend = frame_of(packets, expected_sim(1, 2, get_response), port_of(1));
  int resend_copy = frame_of(packets, expected_sim(1, 2, get_response), port_of(1), resend);
  EXPECT_EQ(rows[first_get]["vok.apdu.command"], "GET RESPONSE");
  EXPECT_EQ(rows[resend]["vok.resend_of"], n(first_get));
  EXPECT_EQ(rows[resend_copy]["vok.copy_of"], n(resend));
  int get_answer = frame_of(packets, channel_datagram(key, 101, T_SIMDATA, 901, response), server_port);
  // The answer came after the resend but is related to the first sending of the request.
  EXPECT_EQ(rows[get_answer]["vok.answer_to"], n(first_get));
  EXPECT_EQ(rows[get_answer]["vok.apdu.sw"], "0x9000");

  // The values of the other types.
  EXPECT_EQ(rows[frame_of(packets, expected(1, T_CALLTIME, call), port_of(1))]["vok.call_time"], "42");
  EXPECT_EQ(rows[frame_of(packets, expected(1, T_BUSY), port_of(1))]["vok.state"], "busy");
  EXPECT_EQ(rows[frame_of(packets, imei, server_port)]["vok.imei"], digits);
  int lim = frame_of(packets, limits, server_port);
  EXPECT_EQ(rows[lim]["vok.limit1"], "-1");
  EXPECT_EQ(rows[lim]["vok.limit2"], "3600");
  int echo = 0;
  // The source port keeps out the test's own network check; of several matches the last one
  // counts.
  for (size_t i = 0; i < packets.size(); i++)
    if (packets[i].sport == port_of(1) && packets[i].data.size() == 40 && packets[i].data[0] == 100)
      echo = (int)i + 1;
  ASSERT_GT(echo, 0);
  EXPECT_EQ(rows[echo]["vok.echo.ok"], "1") << out;

  // Under a wrong key every datagram of the gateway is flagged.
  auto wrong = dissect("/tmp/vok.pcap", key + "x", &out);
  int flagged = 0, from_gateway = 0;
  for (auto &[f, r] : wrong) {
    if (r["vok.direction"] != "to server" || r["vok.digest.status"].empty()) continue;
    from_gateway++;
    if (r["vok.digest.status"] == "bad") flagged++;
  }
  // Without this minimum, an empty result, as from a failed tshark run, would pass the next check
  // as 0 == 0.
  EXPECT_GT(from_gateway, 10);
  EXPECT_EQ(flagged, from_gateway);
}

}  // namespace
