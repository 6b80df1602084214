// --check run from a root shell reads what a start by the start-up scripts
// reads: as the service's user, with that user's HOME, never root's
// ~/.vok_modulerc; and every end of a check is without "exiting ...".
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

constexpr uid_t kVok = 4242;
const char kVokEntry[] = "_vok:x:4242:4242:vok_module:/tmp/vokhome:/usr/sbin/nologin\n";
const char kVokGroup[] = "_vok:x:4242:\n";
const char kRootRc[] = "/tmp/home/.vok_modulerc";   // the root shell's HOME
const char kVokRc[] = "/tmp/vokhome/.vok_modulerc";  // the service user's

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n') + 1); }

class CheckUserTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(set_users(kVokEntry, kVokGroup, "/tmp/roothome"));
    for (const char *dir : {"/tmp/home", "/tmp/vokhome", "/tmp/roothome"}) mkdir(dir, 0755);
    // The runtime directory as the start-up scripts make it: the user's.
    mkdir("/run/vok_module", 0755);
    ASSERT_EQ(chown("/run/vok_module", kVok, kVok), 0);
    use_cfg_server = false;  // the settings in the environment, which both read
    expect_exit = true;
  }
  void TearDown() override {
    ServiceTest::TearDown();
    for (const char *f : {kRootRc, kVokRc, "/tmp/roothome/.vok_modulerc", "/tmp/defaults",
                          "/run/vok_module/vok_module.lock", "/tmp/.vok_cli1"})
      unlink(f);
    rmdir("/run/vok_module");
    rmdir("/run/systemd/system");
    rmdir("/run/systemd");
    umount2("/home", MNT_DETACH);
    set_users();
  }
  // The check from the root shell (HOME /tmp/home): its exit status.
  int check(const std::vector<std::string> &more = {}) {
    args = {"--check"};
    args.insert(args.end(), more.begin(), more.end());
    launch(false);
    return svc.wait_exit(ms(5000));
  }
  // A start as the init script makes it: the user's uid, group and groups
  // (start-stop-daemon --chuid), HOME the passwd entry's (the script sets
  // it).  Waits for its module monitor's period in the log.
  void start_as_vok_expecting(const std::string &timeout_line) {
    std::map<std::string, std::string> as_vok = env;
    as_vok["HOME"] = "/tmp/vokhome";
    Process start;
    ASSERT_TRUE(start.start({}, as_vok,
                            {"/usr/bin/setpriv", "--reuid=_vok", "--regid=_vok", "--init-groups"}));
    EXPECT_NE(start.wait_err(timeout_line, ms(5000)), std::string::npos) << start.err();
    EXPECT_EQ(start.count_err(": timeout="), start.count_err(timeout_line)) << start.err();
    start.stop();
  }
};

// Root's shell has an options file and the service user has none, and the
// reverse: the check reports what the start as that user takes.
struct Homes {
  const char *name;
  const char *root_rc;  // text of /tmp/home/.vok_modulerc, or null
  const char *vok_rc;   // text of /tmp/vokhome/.vok_modulerc, or null
  const char *monitor;
  const char *files;
  const char *timeout_line;
};

class CheckHomesTest : public CheckUserTest, public ::testing::WithParamInterface<Homes> {};

TEST_P(CheckHomesTest, CheckReadsWhatTheStartAsTheServiceUserReads) {
  const Homes &c = GetParam();
  if (c.root_rc) {
    ASSERT_TRUE(write_text_file(kRootRc, c.root_rc));
  }
  if (c.vok_rc) {
    ASSERT_TRUE(write_text_file(kVokRc, c.vok_rc));
  }
  ASSERT_EQ(check(), 0) << svc.err();
  std::string out = svc.out();
  EXPECT_EQ(first_line(out),
            "checked as: _vok (uid 4242), HOME /tmp/vokhome from its passwd entry, as the init "
            "script starts it\n");
  EXPECT_NE(out.find(c.monitor), std::string::npos) << out;
  EXPECT_NE(out.find(c.files), std::string::npos) << out;
  EXPECT_EQ(svc.err().find("exiting ..."), std::string::npos) << svc.err();
  start_as_vok_expecting(c.timeout_line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckHomesTest,
    ::testing::Values(
        Homes{"OnlyRootsShellHasAFile", "timeout=30\n", nullptr, "\nmonitor: every 10000 ms\n",
              "\noptions files: none\n", ": timeout=10000\n"},
        Homes{"OnlyTheServiceUserHasAFile", nullptr, "timeout=20\n",
              "\nmonitor: every 20000 ms\n",
              "\noptions files: /tmp/vokhome/.vok_modulerc (from HOME: read by a start with the "
              "same HOME only)\n",
              ": timeout=20000\n"},
        Homes{"BothHaveOne", "timeout=30\n", "timeout=40\n", "\nmonitor: every 40000 ms\n",
              "\noptions files: /tmp/vokhome/.vok_modulerc (", ": timeout=40000\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Where systemd runs the machine the start is the unit's, whose
// ProtectHome=yes hides /home: a file there is not read.
TEST_F(CheckUserTest, HomeTheUnitHidesIsNotRead) {
  ASSERT_EQ(mount("none", "/home", "tmpfs", 0, "size=1m,mode=755"), 0) << strerror(errno);
  ASSERT_EQ(mkdir("/home/vok", 0755), 0);
  ASSERT_TRUE(write_text_file("/home/vok/.vok_modulerc", "timeout=20\n"));
  ASSERT_TRUE(set_users("_vok:x:4242:4242::/home/vok:/usr/sbin/nologin\n", kVokGroup));
  ASSERT_EQ(mkdir("/run/systemd", 0755), 0);
  ASSERT_EQ(mkdir("/run/systemd/system", 0755), 0);
  ASSERT_EQ(check(), 0) << svc.err();
  std::string out = svc.out();
  EXPECT_EQ(first_line(out),
            "checked as: _vok (uid 4242), HOME /home/vok hidden by the unit's ProtectHome=yes, as "
            "the unit starts it\n");
  EXPECT_NE(out.find("\nmonitor: every 10000 ms\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\noptions files: none\n"), std::string::npos) << out;
}

// The user comes from --check-user, else from the defaults file's
// VOK_MODULE_USER (the init script's), else it is _vok.
struct Chosen {
  const char *name;
  std::vector<std::string> args;
  const char *defaults;  // text of /tmp/defaults, or null
  const char *first;
  const char *monitor;
};

class CheckChosenUserTest : public CheckUserTest, public ::testing::WithParamInterface<Chosen> {};

TEST_P(CheckChosenUserTest, TakesTheChosenUser) {
  const Chosen &c = GetParam();
  ASSERT_TRUE(write_text_file("/tmp/roothome/.vok_modulerc", "timeout=30\n"));
  ASSERT_TRUE(write_text_file(kVokRc, "timeout=20\n"));
  ASSERT_TRUE(write_text_file(kRootRc, "timeout=50\n"));
  if (c.defaults) {
    ASSERT_TRUE(write_text_file("/tmp/defaults", c.defaults));
  }
  ASSERT_EQ(check(c.args), 0) << svc.err();
  EXPECT_EQ(first_line(svc.out()), c.first);
  EXPECT_NE(svc.out().find(c.monitor), std::string::npos) << svc.out();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckChosenUserTest,
    ::testing::Values(
        Chosen{"RootByTheDefaultsFile", {"--defaults", "/tmp/defaults"},
               "VOK_MODULE_USER=root\n",
               "checked as: root (uid 0), HOME /tmp/roothome from its passwd entry, as the init "
               "script starts it\n",
               "\nmonitor: every 30000 ms\n"},
        Chosen{"OptionOverTheDefaultsFile",
               {"--defaults", "/tmp/defaults", "--check-user", "_vok"},
               "VOK_MODULE_USER=root\n",
               "checked as: _vok (uid 4242), HOME /tmp/vokhome from its passwd entry, as the init "
               "script starts it\n",
               "\nmonitor: every 20000 ms\n"},
        Chosen{"RootByTheOption", {"--check-user=root"}, nullptr,
               "checked as: root (uid 0), HOME /tmp/roothome from its passwd entry, as the init "
               "script starts it\n",
               "\nmonitor: every 30000 ms\n"},
        Chosen{"ByUid", {"--check-user=4242"}, nullptr,
               "checked as: _vok (uid 4242), HOME /tmp/vokhome from its passwd entry, as the init "
               "script starts it\n",
               "\nmonitor: every 20000 ms\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Without a user _vok (a development machine) the check runs as its
// caller, as before, and says so.
TEST_F(CheckUserTest, WithoutTheServiceUserChecksAsTheCaller) {
  ASSERT_TRUE(set_users());
  ASSERT_TRUE(write_text_file(kRootRc, "timeout=30\n"));
  ASSERT_EQ(check(), 0) << svc.err();
  EXPECT_EQ(first_line(svc.out()),
            "checked as: root (uid 0), HOME /tmp/home from the environment: there is no user "
            "_vok, so not as the start-up scripts start it\n");
  EXPECT_NE(svc.out().find("\nmonitor: every 30000 ms\n"), std::string::npos) << svc.out();
}

// A user that cannot be taken refuses the check before anything is read,
// with one line and without "exiting ...".
struct Untaken {
  const char *name;
  std::vector<std::string> args;
  bool as_nobody;
  const char *said;
};

class CheckUntakenUserTest : public CheckUserTest, public ::testing::WithParamInterface<Untaken> {};

TEST_P(CheckUntakenUserTest, RefusesTheCheck) {
  const Untaken &c = GetParam();
  ASSERT_TRUE(write_text_file("/tmp/defaults", "VOK_MODULE_USER=nosuch\n"));
  if (c.as_nobody) prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  EXPECT_EQ(check(c.args), 255) << svc.err();
  EXPECT_EQ(svc.err(), c.said);
  EXPECT_EQ(svc.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckUntakenUserTest,
    ::testing::Values(
        Untaken{"UnknownByTheOption", {"--check-user=nosuch"}, false,
                "vok_module: --check-user names user nosuch: there is no such user; refused\n"},
        Untaken{"UnknownByTheDefaultsFile", {"--defaults", "/tmp/defaults"}, false,
                "vok_module: VOK_MODULE_USER in /tmp/defaults names user nosuch: there is no "
                "such user; refused\n"},
        Untaken{"AnotherUserWithoutRoot", {"--check-user=_vok"}, true,
                "vok_module: --check-user names user _vok: only root can check as another user; "
                "refused\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A start runs as whoever starts it: --check-user without --check would
// be taken for a user change, and refuses the start before anything.
TEST_F(CheckUserTest, CheckUserWithoutCheckRefusesTheStart) {
  args = {"--check-user=_vok"};
  launch(false);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 255) << svc.err();
  EXPECT_EQ(svc.err(),
            "vok_module: --check-user is for --check alone (a start runs as the user that starts "
            "it); refused\n");
  EXPECT_EQ(access("/run/vok_module/vok_module.lock", F_OK), -1) << "a lock was taken";
}

// An options file the service user's start would refuse refuses the check
// as well, after the first line, and without "exiting ...".
TEST_F(CheckUserTest, UntrustedOptionsFileEndsTheCheckWithoutTheExitLine) {
  ASSERT_TRUE(write_text_file(kVokRc, "timeout=20\n"));
  ASSERT_EQ(chmod(kVokRc, 0666), 0);
  EXPECT_EQ(check(), 255) << svc.err();
  EXPECT_EQ(svc.out(),
            "checked as: _vok (uid 4242), HOME /tmp/vokhome from its passwd entry, as the init "
            "script starts it\n");
  EXPECT_EQ(svc.err(),
            "vok_module: /tmp/vokhome/.vok_modulerc belongs to uid 0 and has mode 0666: an "
            "options file is read only when it belongs to root or to uid 4242 and no group or "
            "other user may write it; refused\n");
}

}  // namespace
