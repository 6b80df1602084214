// Command input of the simulated peers: replies over the control socket and
// the pacing of "wait".
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/common/control.h"
#include "tools/common/loop.h"

namespace vt {
namespace {

// Exercises Control over a real Unix datagram socket in a fresh temporary directory, all on one
// thread. The client socket is bound to its own path because a datagram reply needs an address to
// go back to. A test opens the control on path_, queues its text with send() and only then runs
// the loop, so a handler has to stop the loop for run() to return. Replies are collected after
// that.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vok-control-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ctl";
    client_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un me = {};
    me.sun_family = AF_UNIX;
    std::string mine = dir_ + "/client";
    strcpy(me.sun_path, mine.c_str());
    ASSERT_EQ(bind(client_, (struct sockaddr *)&me, sizeof me), 0);
  }
  void TearDown() override {
    close(client_);
    unlink((dir_ + "/client").c_str());
    rmdir(dir_.c_str());
  }
  void send(const std::string &text) {
    struct sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    strcpy(to.sun_path, path_.c_str());
    ASSERT_EQ(sendto(client_, text.data(), text.size(), 0, (struct sockaddr *)&to, sizeof to),
              (ssize_t)text.size());
  }
  std::string reply() {
    struct pollfd p = {client_, POLLIN, 0};
    // A zero timeout is enough when the loop has already run, since its replies are queued by
    // then. An empty string means that none was there.
    if (poll(&p, 1, 0) != 1) return "";
    char buf[512];
    ssize_t n = recv(client_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
  }

  std::string dir_, path_;
  int client_ = -1;
};

TEST_F(ControlTest, EachCommandOfADatagramIsRunAndAnswered) {
  Loop loop;
  std::vector<std::vector<std::string>> got;
  {
    Control control(loop, [&](const std::vector<std::string> &w) {
      got.push_back(w);
      if (w[0] == "quit") loop.stop();
      return w[0] == "bad" ? std::string("error: no") : std::string("ok");
    });
    ASSERT_TRUE(control.open_socket(path_));
    send("send  40\t101\n# a comment\n\nbad\nquit");
    loop.run();
    // Five lines went in, but the comment and the blank one reach neither the handler nor the
    // reply queue, so three calls and three replies remain.
    EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"send", "40", "101"}, {"bad"}, {"quit"}}));
    EXPECT_EQ(reply(), "ok");
    EXPECT_EQ(reply(), "error: no");
    EXPECT_EQ(reply(), "ok");
  }
  // The socket file goes with the object.
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(ControlTest, WaitHoldsBackTheFollowingCommands) {
  Loop loop;
  int64_t start = 0, second_at = 0;
  Control control(loop, [&](const std::vector<std::string> &w) {
    if (w[0] == "first") start = now_ms();
    if (w[0] == "second") {
      second_at = now_ms();
      loop.stop();
    }
    return std::string("ok");
  });
  ASSERT_TRUE(control.open_socket(path_));
  send("first\nwait 200\nsecond");
  // Without this guard a lost "second" would leave run() waiting forever; with it, second_at stays
  // 0 and the assertion below reports the failure.
  uint64_t guard = loop.after(10000, [&] { loop.stop(); });
  loop.run();
  loop.cancel(guard);
  ASSERT_GT(second_at, 0) << "second command never ran";
  // Five milliseconds of slack on the 200 requested.
  EXPECT_GE(second_at - start, 195);
}

TEST(SplitWords, BlanksTabsAndCarriageReturns) {
  EXPECT_EQ(split_words(" a\tb  c\r"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_words(" \t ").empty());
}

}  // namespace
}  // namespace vt
