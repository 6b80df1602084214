// The serial half's PPS rewrite towards the module (uart.cpp): its state
// table, and which answers it applies to, on a channel whose module is a
// pipe and whose writer is pumped by hand.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "app/cli.h"
#include "app/uart.h"
#include "lib/util/datalist.h"
#include "lib/util/queue.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The rewrite, fed one byte at a time as the serial writer does.
Bytes rewrite(const Bytes &in, int *state) {
  Bytes out;
  for (unsigned char b : in) out.push_back(pps_rewrite(state, b));
  return out;
}

TEST(Pps, StateTable) {
  struct Case {
    int state;
    unsigned char in, out;
    int next;
  } cases[] = {
      {0, 0xFF, 0xFF, 1}, {0, 0x10, 0x10, 0}, {0, 0x00, 0x00, 0},
      {1, 0x10, 0x10, 2}, {1, 0xFF, 0xFF, 0}, {1, 0x11, 0x11, 0},
      {2, 0x94, 0x11, 3}, {2, 0xFF, 0x11, 3}, {3, 0x7B, 0xFE, 0},
      {3, 0x00, 0xFE, 0}, {7, 0xFF, 0xFF, 0},
  };
  for (const Case &c : cases) {
    int state = c.state;
    EXPECT_EQ(pps_rewrite(&state, c.in), c.out) << c.state << " " << (int)c.in;
    EXPECT_EQ(state, c.next) << c.state << " " << (int)c.in;
  }
}

TEST(Pps, Sequences) {
  struct Case {
    Bytes in, out;
  } cases[] = {
      {{0xFF, 0x10, 0x94, 0x7B}, {0xFF, 0x10, 0x11, 0xFE}},
      {{0xFF, 0x11, 0x94, 0x7B}, {0xFF, 0x11, 0x94, 0x7B}},
      {{0xFF, 0xFF, 0x10, 0x94}, {0xFF, 0xFF, 0x10, 0x94}},
      // After a rewritten exchange the next FF starts a new match.
      {{0xFF, 0x10, 0x94, 0x7B, 0xFF, 0x10, 0x13, 0x7C, 0x3B},
       {0xFF, 0x10, 0x11, 0xFE, 0xFF, 0x10, 0x11, 0xFE, 0x3B}},
  };
  for (const Case &c : cases) {
    int state = 0;
    EXPECT_EQ(rewrite(c.in, &state), c.out);
  }
}

// A serial channel without loop or peers: its module is a pipe, its writer
// is pumped by hand one byte per call, as the 1 ms writer does.
class PpsChannel {
 public:
  PpsChannel() {
    c_ = static_cast<struct cli *>(calloc(1, sizeof *c_));
    if (pipe(fds_) != 0) return;
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    u_.fd = fds_[1];
    u_.cli = c_;
    c_->uart = &u_;
    c_->sock = -1;
    QueueCreate(&c_->to_module, u_.to_module_buf, CLI_BUF_SIZE);
  }
  ~PpsChannel() {
    free(c_);
    close(fds_[0]);
    close(fds_[1]);
  }
  struct cli *cli() { return c_; }
  // What the collector (net_write) notes of a request from the module.
  void request(const Bytes &b) { pps_note_request(c_, b.data(), (int)b.size()); }
  void answer(const Bytes &b) { deliver_sim_data(c_, b.data(), (int)b.size()); }
  // Writes up to n queued bytes and returns what the module read.
  Bytes write(int n = CLI_BUF_SIZE) {
    for (int i = 0; i < n && QueueGetDataCount(&c_->to_module) > 0; i++) {
      unsigned char byte = (unsigned char)QueueOutput(&c_->to_module);
      send_net_msg(&u_, &byte, 1);
    }
    Bytes out;
    unsigned char buf[CLI_BUF_SIZE];
    ssize_t got;
    while ((got = read(fds_[0], buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + got);
    return out;
  }

 private:
  struct cli *c_ = nullptr;
  struct uart u_ = {};
  int fds_[2] = {-1, -1};
};

const Bytes kPpsRequest = {0xFF, 0x10, 0x94, 0x7B};
const Bytes kPpsRewritten = {0xFF, 0x10, 0x11, 0xFE};

Bytes cat(const Bytes &a, const Bytes &b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(Pps, OnlyTheResponseToAPpsRequestIsRewritten) {
  const Bytes read_binary = {0xB0, 0x31, 0xFF, 0x10, 0x01, 0x02, 0x90, 0x00};
  const Bytes header = {0xA0, 0xB0, 0x00, 0x00, 0x08};
  struct Step {
    enum { REQUEST, ANSWER, RESET } kind;
    Bytes bytes;
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
    Bytes module_reads;
  } cases[] = {
      {"data after a command header", {{Step::REQUEST, header}, {Step::ANSWER, read_binary}}, read_binary},
      {"data without any request", {{Step::ANSWER, kPpsRequest}}, kPpsRequest},
      {"the PPS response", {{Step::REQUEST, kPpsRequest}, {Step::ANSWER, kPpsRequest}}, kPpsRewritten},
      {"a PPS response without PPS1 keeps the state rules",
       {{Step::REQUEST, {0xFF, 0x00, 0xFF}}, {Step::ANSWER, {0xFF, 0x00, 0xFF}}},
       {0xFF, 0x00, 0xFF}},
      {"an answer not starting with PPSS",
       {{Step::REQUEST, kPpsRequest}, {Step::ANSWER, cat({0x3B}, kPpsRequest)}},
       cat({0x3B}, kPpsRequest)},
      {"only the answer that follows",
       {{Step::REQUEST, kPpsRequest}, {Step::ANSWER, kPpsRequest}, {Step::ANSWER, kPpsRequest}},
       cat(kPpsRewritten, kPpsRequest)},
      {"not after the next request",
       {{Step::REQUEST, kPpsRequest}, {Step::REQUEST, header}, {Step::ANSWER, kPpsRequest}},
       kPpsRequest},
      {"not after a SIM reset",
       {{Step::REQUEST, kPpsRequest}, {Step::RESET, {}}, {Step::ANSWER, kPpsRequest}},
       kPpsRequest},
      {"a response with more bytes behind the exchange",
       {{Step::REQUEST, kPpsRequest}, {Step::ANSWER, cat(kPpsRequest, read_binary)}},
       cat(kPpsRewritten, read_binary)},
  };
  for (const Case &c : cases) {
    PpsChannel ch;
    for (const Step &s : c.steps) {
      if (s.kind == Step::REQUEST) ch.request(s.bytes);
      if (s.kind == Step::ANSWER) ch.answer(s.bytes);
      if (s.kind == Step::RESET) clean_all_msg(ch.cli());
    }
    EXPECT_EQ(ch.write(), c.module_reads) << c.what;
  }
}

TEST(Pps, ResponseQueuedBehindOtherBytesIsFoundWhereItStands) {
  PpsChannel ch;
  // Unsolicited bytes still being written when the PPS response comes.
  const Bytes earlier = {0xFF, 0x10, 0x20, 0x30, 0x40, 0x50};
  ch.answer(earlier);
  EXPECT_EQ(ch.write(2), Bytes(earlier.begin(), earlier.begin() + 2));
  ch.request(kPpsRequest);
  ch.answer(kPpsRequest);
  EXPECT_EQ(ch.write(), cat(Bytes(earlier.begin() + 2, earlier.end()), kPpsRewritten));
  // A response cut by the full queue: only its queued bytes are counted.
  Bytes filler(CLI_BUF_SIZE - 2, 0x00);
  ch.answer(filler);
  ch.request(kPpsRequest);
  ch.answer(kPpsRequest);
  ch.answer({0x10, 0x94});  // a later answer must not be taken for the rest
  EXPECT_EQ(ch.write(), cat(filler, {0xFF, 0x10}));
  ch.answer({0x94, 0x7B});
  EXPECT_EQ(ch.write(), (Bytes{0x94, 0x7B}));
}

}  // namespace
