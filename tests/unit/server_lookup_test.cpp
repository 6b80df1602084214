// The lookup of the server's name (server_lookup.cpp): the hosts file read
// line by line, a failed lookup's text, one lookup shared by the lines, and
// the lookups at a port change, inside private mount and network namespaces
// (the hosts file and the name server are the test's own).
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/callback.h"
#include "app/channels.h"
#include "app/cli.h"
#include "app/mmon.h"
#include "app/proto.h"
#include "app/resolver.h"
#include "app/server_lookup.h"
#include "app/uart.h"
#include "lib/app/options.h"
#include "lib/log/log.h"
#include "lib/util/datalist.h"
#include "lib/util/queue.h"
#include "lib/util/utils.h"
#include "tests/unit/channel_fixture.h"
#include "tests/unit/cli_test_support.h"
#include "tests/unit/hex_bytes.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/ns_main.h"
#include "tests/unit/test_ns.h"

using namespace clitest;

namespace {

class HostsFile : public ::testing::Test {
 protected:
  char dir_[64] = "/tmp/hosts_test_XXXXXX";
  std::string path_;
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    path_ = std::string(dir_) + "/hosts";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_);
  }
  void write(const std::string &text) {
    FILE *f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  // The address text found for name, or "-" when not found.
  std::string lookup(const char *name) {
    char out[46];
    memset(out, 'Z', sizeof out);
    if (local_hosts_file(path_.c_str(), name, out) != 0) return "-";
    return std::string(out, strnlen(out, sizeof out));
  }
};

TEST_F(HostsFile, FirstNameMatchesExactly) {
  write("127.0.0.1\tlocalhost\n"
        "10.1.2.3 simserver alias1 alias2\n"
        "10.9.9.9   SimServer\n");
  EXPECT_EQ(lookup("simserver"), "10.1.2.3");
  EXPECT_EQ(lookup("alias1"), "-");
  EXPECT_EQ(lookup("SimServer"), "10.9.9.9");
  EXPECT_EQ(lookup("simserve"), "-");
}

// From a "#" to the end of its line is a comment, wherever the "#" stands.
TEST_F(HostsFile, CommentsAreSkipped) {
  struct Case {
    const char *file;
    const char *name;
    const char *want;
  } cases[] = {
      {"#10.1.1.1 sim.test\n", "sim.test", "-"},
      {"# comment\n", "comment", "-"},
      {"   # 10.1.1.1 sim.test\n10.2.2.2 sim.test\n", "sim.test", "10.2.2.2"},
      {"10.1.1.1 sim.test # the SIM server\n", "sim.test", "10.1.1.1"},
      {"10.1.1.1 #sim.test\n", "sim.test", "-"},
      {"10.1.1.1 sim.test#old\n", "sim.test", "10.1.1.1"},
      {"10.1.1.1#x sim.test\n", "sim.test", "-"},
      {"#\n10.3.3.3 sim.test", "sim.test", "10.3.3.3"},  // no line feed at the end
  };
  for (const Case &k : cases) {
    write(k.file);
    EXPECT_EQ(lookup(k.name), k.want) << k.file;
  }
}

TEST_F(HostsFile, LongLinesAreReadWholeAndLongWordsSkipped) {
  std::string addr45(45, '1');
  std::string addr46(46, '2');
  std::string name95(95, 'n');
  std::string name96(96, 'm');
  std::string long_comment = "# " + std::string(5000, 'c') + " 9.9.9.9 tail\n";
  write(addr45 + " a45\n" +
        addr46 + " a46\n" +
        "1.1.1.1 " + name95 + "\n" +
        "2.2.2.2 " + name96 + "\n" +
        // One line, however long: its tail is no entry of its own.
        std::string(127, 'p') + " 9.9.9.9 tail\n" +
        long_comment +
        "3.3.3.3 " + std::string(119, 'q') + " split\n" +
        "4.4.4.4 after " + std::string(3000, 'z') + "\n");
  EXPECT_EQ(lookup("a45"), addr45);
  EXPECT_EQ(lookup("a46"), "-");
  EXPECT_EQ(lookup(name95.c_str()), "1.1.1.1");
  EXPECT_EQ(lookup(name96.c_str()), "-");
  EXPECT_EQ(lookup(name96.substr(0, 95).c_str()), "-");  // never a cut match
  EXPECT_EQ(lookup("tail"), "-");
  EXPECT_EQ(lookup("split"), "-");  // an alias, not the first name
  EXPECT_EQ(lookup("after"), "4.4.4.4");
}

// On a root without the file, the line says which file is missing.
TEST_F(HostsFile, MissingFileIsNotFoundAndNamed) {
  char out[46];
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(local_hosts_file("/nonexistent/hosts", "x", out), -1);
  std::string text = cap.text();
  EXPECT_EQ(text.rfind("  SYSERROR: local_hosts_file(): server_lookup.cpp: ", 0), 0u) << text;
  std::string tail = ": /nonexistent/hosts: No such file or directory\n";
  ASSERT_GE(text.size(), tail.size()) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

// The failed lookup's text on standard error shows the server's name as
// the log shows it: a line feed or an escape in the setting forges no line.
TEST(ServerLookup, FailedLookupShowsTheNameEscaped) {
  FILE *f = fopen("/tmp/hosts", "w");
  fputs("127.0.0.1 localhost\n", f);
  fclose(f);
  ASSERT_EQ(mount("/tmp/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  server_lookup_forget();
  FakeTelephony tel(22);
  StderrCapture err;
  struct cli *c = cli_create(nullptr, TestSettings("no\n  forged line\x1b[2J.invalid"), 22);
  ASSERT_NE(c, nullptr);
  std::string log;
  ASSERT_TRUE(pump_until([&] {
    log += err.take();
    return log.find(" not found (") != std::string::npos;
  }, 10000)) << log;
  EXPECT_NE(log.find("gethostbyname error for host no\\n  forged line\\x1b[2J.invalid:"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("\n  forged line"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  cli_destroy(c);
  umount("/etc/hosts");
}

TEST(ServerLookup, ServerNameResolvedAgainAtPortChange) {
  FILE *f = fopen("/tmp/hosts", "w");
  fputs("127.0.0.1 localhost\n", f);
  fclose(f);
  ASSERT_EQ(mount("/tmp/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  FakeServer server;
  FakeTelephony tel(23);
  StderrCapture err;
  std::string text = "simserver.invalid:" + std::to_string(server.port());
  struct cli *c = cli_create(nullptr, TestSettings(text), 23);
  ASSERT_NE(c, nullptr);
  std::string log;
  ASSERT_TRUE(pump_until([&] {
    log += err.take();
    return log.find("dns name error:") != std::string::npos;
  }, 10000)) << log;
  EXPECT_NE(log.find("gethostbyname error for host simserver.invalid:"), std::string::npos);
  EXPECT_NE(log.find(": server simserver.invalid not found ("), std::string::npos) << log;
  pump_for(60);
  EXPECT_TRUE(server.take().empty());
  // The network comes up: the next port change finds the server and logs in.
  f = fopen("/tmp/hosts", "a");
  fputs("127.0.0.1 simserver.invalid\n", f);
  fclose(f);
  cli_change_local_port(c);
  std::vector<Bytes> got;
  ASSERT_TRUE(pump_until([&] {
    for (auto &d : server.take()) got.push_back(d);
    return got.size() >= 4;
  }, 3000));
  EXPECT_EQ(type_of(got[0]), MSG_LOGIN);
  EXPECT_EQ(type_of(got[1]), MSG_KEEPALIVE);
  EXPECT_NE(err.take().find(": server ip: 127.0.0.1:" + std::to_string(server.port())),
            std::string::npos);
  cli_destroy(c);
  umount("/etc/hosts");
}

// A name that only the system resolver knows (an alias in the hosts file,
// which local_hosts() does not read) is looked up in a child: the port
// change returns at once and the login follows the answer; a name that
// nobody knows gives the messages of a failed lookup.
TEST(ServerLookup, ResolverAnswerAtAPortChangeComesThroughTheLoop) {
  FILE *f = fopen("/tmp/hosts2", "w");
  fputs("127.0.0.1 localhost\n", f);
  fclose(f);
  ASSERT_EQ(mount("/tmp/hosts2", "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  struct Case {
    const char *name;
    bool found;
  } cases[] = {{"simserver.alias", true}, {"nowhere.invalid", false}};
  int line = 35;
  for (const Case &k : cases) {
    FakeServer server;
    FakeTelephony tel(line);
    StderrCapture err;
    std::string text = std::string(k.name) + ":" + std::to_string(server.port());
    struct cli *c = cli_create(nullptr, TestSettings(text), line);
    ASSERT_NE(c, nullptr);
    std::string start;
    EXPECT_TRUE(pump_until([&] {
      start += err.take();
      return start.find("dns name error:") != std::string::npos;
    }, 10000)) << start;
    f = fopen("/tmp/hosts2", "a");
    fputs("127.0.0.1 other simserver.alias\n", f);
    fclose(f);
    cli_change_local_port(c);
    EXPECT_NE(c->resolving, nullptr) << "the lookup did not go to a child";
    EXPECT_TRUE(server.take().empty()) << "the port change waited for the lookup";
    EXPECT_FALSE(timer_armed(c->keepalive_timer));
    ASSERT_TRUE(pump_until([&] { return c->resolving == nullptr; }, 10000));
    std::string log;
    ASSERT_TRUE(pump_until([&] {
      log += err.take();
      return log.find(": cli" + std::to_string(line) + " down=0\n") != std::string::npos;
    }, 3000)) << log;
    EXPECT_TRUE(timer_armed(c->keepalive_timer));
    std::vector<Bytes> got;
    if (k.found) {
      ASSERT_TRUE(pump_until([&] {
        for (auto &d : server.take()) got.push_back(d);
        return got.size() >= 4;
      }, 3000));
      EXPECT_EQ(type_of(got[0]), MSG_LOGIN);
      EXPECT_EQ(type_of(got[1]), MSG_KEEPALIVE);
      EXPECT_NE(log.find("  fixed_server(): session.cpp: "), std::string::npos) << log;
      EXPECT_NE(log.find(": server ip: 127.0.0.1:" + std::to_string(server.port()) + "\n"),
                std::string::npos) << log;
    } else {
      pump_for(60);
      EXPECT_TRUE(server.take().empty());
      EXPECT_NE(log.find("gethostbyname error for host nowhere.invalid:"), std::string::npos) << log;
      EXPECT_NE(log.find("dns name error:"), std::string::npos) << log;
      EXPECT_FALSE(cli_server_known(c));
    }
    cli_destroy(c);
    line++;
  }
  // A channel destroyed while its lookup runs takes the lookup with it: no
  // answer reaches the freed record, and the child is gone.
  server_lookup_forget();  // the answer for simserver.alias above
  FakeTelephony tel(line);
  StderrCapture err;
  struct cli *c = cli_create(nullptr, TestSettings("unknown.invalid"), line);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(pump_until([&] { return c->resolving == nullptr; }, 10000));
  free(c->server_host);
  c->server_host = strdup("simserver.alias");
  cli_change_local_port(c);
  ASSERT_NE(c->resolving, nullptr);
  cli_destroy(c);
  EXPECT_TRUE(pump_until([] { return resolver_children() == 0; }, 3000));
  pump_for(50);
  umount("/etc/hosts");
}

// Lines whose server needs a name server share one lookup: none of them
// waits for it at its creation, one child asks, and each line logs in when
// the answer comes (a line destroyed meanwhile is left out).  A lookup
// that fails says so once for all of them, and what they send meanwhile
// is dropped without a line per datagram.
TEST(ServerLookup, LinesShareOneLookupOfTheServerName) {
  FILE *f = fopen("/tmp/hosts3", "w");
  // An alias: the system resolver finds it, the hosts-file reader does not.
  fputs("127.0.0.1 localhost\n127.0.0.1 other simserver.shared\n", f);
  fclose(f);
  ASSERT_EQ(mount("/tmp/hosts3", "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  server_lookup_forget();
  struct Case {
    const char *host;
    bool found;
  } cases[] = {{"simserver.shared", true}, {"nowhere.shared.invalid", false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.host);
    FakeServer server;
    std::vector<std::unique_ptr<FakeTelephony>> tel;
    std::vector<struct cli *> c;
    StderrCapture err;
    std::string text = std::string(k.host) + ":" + std::to_string(server.port());
    for (int line = 40; line < 44; line++) {
      tel.push_back(std::make_unique<FakeTelephony>(line));
      c.push_back(cli_create(nullptr, TestSettings(text), line));
      ASSERT_NE(c.back(), nullptr);
      EXPECT_NE(c.back()->resolving, nullptr) << "line " << line << " does not wait";
    }
    EXPECT_EQ(resolver_children(), 1) << "one lookup for all lines";
    cli_destroy(c[1]);  // leaves; the others still wait
    c.erase(c.begin() + 1);
    EXPECT_TRUE(server.take().empty()) << "a login before the answer";
    ASSERT_TRUE(pump_until([&] {
      for (struct cli *x : c)
        if (x->resolving) return false;
      return true;
    }, 10000));
    pump_for(60);
    std::vector<std::pair<Bytes, int>> got = server.take_with_ports();
    std::string log = err.take();
    if (k.found) {
      std::set<int> logged_in;
      for (auto &[d, port] : got)
        if (type_of(d) == MSG_LOGIN) logged_in.insert(port);
      EXPECT_EQ(logged_in, (std::set<int>{50040, 50042, 50043})) << log;
      EXPECT_EQ(count_of(log, ": server ip: 127.0.0.1:"), 3) << log;
      // What a start sends once the server is there: the login and the
      // state report 30, each with one copy; what was made before went
      // nowhere and is not sent late.
      std::map<int, std::vector<int>> types;
      for (auto &[d, port] : got) types[port].push_back(type_of(d));
      for (auto &[port, t] : types) {
        EXPECT_EQ(std::count(t.begin(), t.end(), MSG_LOGIN), 2) << port;
        EXPECT_EQ(std::count(t.begin(), t.end(), MSTATE_LOGOUT), 2) << port;
        EXPECT_EQ(t.size(), 4u) << port;
      }
      // A line made after the answer takes that answer: it logs in at
      // once, with no lookup of its own.
      tel.push_back(std::make_unique<FakeTelephony>(44));
      c.push_back(cli_create(nullptr, TestSettings(text), 44));
      ASSERT_NE(c.back(), nullptr);
      EXPECT_EQ(c.back()->resolving, nullptr) << "a second lookup for line 44";
      pump_for(60);
      bool late_login = false;
      for (auto &[d, port] : server.take_with_ports())
        if (port == 50044 && type_of(d) == MSG_LOGIN) late_login = true;
      EXPECT_TRUE(late_login) << err.text();
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(count_of(log, "dns name error:"), 1) << log;
      EXPECT_EQ(count_of(log, "gethostbyname error for host nowhere.shared.invalid:"), 1) << log;
      EXPECT_EQ(count_of(log, ": server nowhere.shared.invalid not found ("), 1) << log;
      EXPECT_NE(log.find("): the lines send nothing to the server until it is, looked up again at "
                         "the next port change\n"), std::string::npos) << log;
      // What they would send goes nowhere, without a line per datagram.
      for (struct cli *x : c) {
        keepAlive(x);
        report_module_state(x, MSTATE_BUSY);
        report_module_called_time(x, "5");
      }
      pump_for(60);
      log = err.take();
      EXPECT_EQ(log.find("SYSERROR"), std::string::npos) << log;
      EXPECT_EQ(log.find("Send module state"), std::string::npos) << log;
      EXPECT_TRUE(server.take().empty());
    }
    for (struct cli *x : c) cli_destroy(x);
    EXPECT_TRUE(pump_until([] { return resolver_children() == 0; }, 3000));
  }
  umount("/etc/hosts");
}

// A name server that takes the query and never answers: on the hand-moved
// clock, the lookup at the port change still runs after 59.999 s and has
// failed at 60 s, with the messages of a failed lookup and the keep-alive
// that the port change owes.
TEST(ServerLookup, ALookupAtAPortChangeFailsAfter60s) {
  auto write_file = [](const char *path, const char *text) {
    FILE *f = fopen(path, "w");
    fputs(text, f);
    fclose(f);
  };
  write_file("/tmp/hosts4", "127.0.0.1 localhost\n");
  write_file("/tmp/nsswitch4", "hosts: files dns\n");
  // Long enough that only the service's bound can end the child's wait.
  write_file("/tmp/resolv4", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  struct Mount {
    const char *from, *to;
  } mounts[] = {{"/tmp/hosts4", "/etc/hosts"},
                {"/tmp/nsswitch4", "/etc/nsswitch.conf"},
                {"/tmp/resolv4", "/etc/resolv.conf"}};
  for (const Mount &m : mounts)
    ASSERT_EQ(mount(m.from, m.to, nullptr, MS_BIND, nullptr), 0) << m.to << ": " << strerror(errno);
  const int line = 46;
  FakeServer server;
  FakeTelephony tel(line);
  StderrCapture err;
  // Nobody at port 53 yet: the lookup at start-up is refused at once.
  std::string text = "sim.hung.example:" + std::to_string(server.port());
  struct cli *c = cli_create(nullptr, TestSettings(text), line);
  ASSERT_NE(c, nullptr);
  std::string start;
  EXPECT_TRUE(pump_until([&] {
    start += err.take();
    return start.find("dns name error:") != std::string::npos;
  }, 10000)) << start;
  int dns = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(dns, (struct sockaddr *)&a, sizeof a), 0) << strerror(errno);

  ManualClock::install();
  cli_change_local_port(c);
  ASSERT_NE(c->resolving, nullptr);
  struct pollfd asked = {dns, POLLIN, 0};
  ASSERT_EQ(poll(&asked, 1, 10000), 1) << "the lookup's child asked no name server";
  ManualClock::advance_ms(59999);
  _app_schedule();
  EXPECT_NE(c->resolving, nullptr) << "the lookup was given up before 60 s";
  ManualClock::advance_ms(1);
  _app_schedule();
  EXPECT_EQ(c->resolving, nullptr) << "the lookup still runs at 60 s";
  std::string log = err.take();
  EXPECT_NE(log.find("gethostbyname error for host sim.hung.example:"), std::string::npos) << log;
  EXPECT_NE(log.find("dns name error:"), std::string::npos) << log;
  EXPECT_NE(log.find(": cli" + std::to_string(line) + " down=0\n"), std::string::npos) << log;
  // The killed child is waited for on the same clock.
  EXPECT_TRUE(pump_until([] {
    ManualClock::advance_ms(10);
    return resolver_children() == 0;
  }, 3000)) << "a child was left";
  ManualClock::uninstall();
  cli_destroy(c);
  close(dns);
  for (const Mount &m : mounts) umount(m.to);
}

}  // namespace

TEST_NS_MAIN(enter_channel_namespaces, "private namespaces")
