// Private namespaces for tests that need fixed paths (/tmp/...) or their own
// network, so that nothing of the machine's is touched.  Call these at the
// start of main() or of a test program's global set-up, before any thread
// is started.  Root uses mount and network namespaces directly; another
// user first enters a user namespace in which it is root.
#ifndef VOK_TESTS_TEST_NS_H
#define VOK_TESTS_TEST_NS_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test_ns {

inline bool write_file(const char *path, const char *text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text);
}

// Enters new namespaces of the given CLONE_NEW* kinds (plus a user namespace
// when not root).  Returns false, with errno, when the kernel refuses.
inline bool enter(int kinds) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (uid != 0) kinds |= CLONE_NEWUSER;
  if (unshare(kinds) != 0) return false;
  if (uid != 0) {
    char map[64];
    write_file("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1", (unsigned)uid);
    if (!write_file("/proc/self/uid_map", map)) return false;
    snprintf(map, sizeof map, "0 %u 1", (unsigned)gid);
    if (!write_file("/proc/self/gid_map", map)) return false;
  }
  return true;
}

// The entry of /tmp ("/tmp/NAME" -> NAME) that holds path, or "" when path
// does not lie below /tmp.
inline bool tmp_entry(const char *path, char *name, size_t size) {
  char real[PATH_MAX];
  if (!path || !realpath(path, real) || strncmp(real, "/tmp/", 5) != 0) return false;
  const char *start = real + 5;
  size_t len = strcspn(start, "/");
  if (len == 0 || len >= size) return false;
  memcpy(name, start, len);
  name[len] = 0;
  return true;
}

// Covers /tmp with an empty tmpfs, but keeps what the test itself lives in:
// a checkout or build tree below /tmp (a CI clone, say) stays reachable at
// its old path, bound from the covered /tmp through a descriptor opened
// before the cover went on.
inline bool cover_tmp() {
  char keep[3][NAME_MAX + 1];
  int nkeep = 0;
  char cwd[PATH_MAX];
  const char *paths[3] = {"/proc/self/exe", getcwd(cwd, sizeof cwd), nullptr};
#ifdef VOK_SOURCE_DIR
  paths[2] = VOK_SOURCE_DIR;
#endif
  for (const char *p : paths) {
    char name[NAME_MAX + 1];
    if (!tmp_entry(p, name, sizeof name)) continue;
    bool seen = false;
    for (int i = 0; i < nkeep; i++) seen = seen || strcmp(keep[i], name) == 0;
    if (!seen) strcpy(keep[nkeep++], name);
  }
  int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_tmp < 0) return false;
  bool ok = mount("none", "/tmp", "tmpfs", 0, "size=16m") == 0;
  for (int i = 0; ok && i < nkeep; i++) {
    std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + keep[i];
    std::string to = std::string("/tmp/") + keep[i];
    ok = mkdir(to.c_str(), 0755) == 0 &&
         mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
  }
  close(old_tmp);
  return ok;
}

// The name-service files of every test namespace, in place of the
// machine's (which a minimal root may not even have): localhost is known
// from the test's own host table, and a name server is asked on loopback,
// where a test may run one (or where nothing answers, at once).
constexpr char kEtcHosts[] = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
constexpr char kEtcResolvConf[] = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
constexpr char kEtcNsswitch[] = "hosts: files dns\n";

inline bool write_new_file(const std::string &path, const char *text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text);
}

// Read-only bind of what the descriptor dir holds under name onto to.
inline bool bind_ro(int dir, const char *name, const std::string &to, bool recursive) {
  std::string from = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  unsigned long flags = MS_BIND | (recursive ? MS_REC : 0);
  if (mount(from.c_str(), to.c_str(), nullptr, flags, nullptr) != 0) return false;
  return mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Covers /etc with a tmpfs that shows the machine's entries read-only
// through bind mounts, except the files a test must never take from the
// machine: the name-service files (the test's own, above) and the
// service's own configuration (left out).  A test may write or bind over
// the name-service files; the machine's /etc is never written.
inline bool private_etc() {
  static const char *const kOwn[] = {"hosts", "resolv.conf", "nsswitch.conf"};
  static const char *const kLeftOut[] = {"vok_module.conf"};
  int old = open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (old < 0) return false;
  std::vector<std::string> names;
  if (DIR *d = fdopendir(dup(old))) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  bool ok = mount("none", "/etc", "tmpfs", 0, "size=1m,mode=755") == 0;
  for (const std::string &name : names) {
    if (!ok) break;
    bool skip = false;
    for (const char *n : kOwn) skip = skip || name == n;
    for (const char *n : kLeftOut) skip = skip || name == n;
    if (skip) continue;
    std::string to = "/etc/" + name;
    struct stat st;
    if (fstatat(old, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlinkat(old, name.c_str(), target, sizeof target - 1);
      if (n < 0) continue;
      target[n] = 0;
      ok = symlink(target, to.c_str()) == 0;
    } else if (S_ISDIR(st.st_mode)) {
      ok = mkdir(to.c_str(), 0755) == 0 && bind_ro(old, name.c_str(), to, true);
    } else {
      int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ok = fd >= 0 && close(fd) == 0 && bind_ro(old, name.c_str(), to, false);
    }
  }
  close(old);
  return ok && write_new_file("/etc/hosts", kEtcHosts) &&
         write_new_file("/etc/resolv.conf", kEtcResolvConf) &&
         write_new_file("/etc/nsswitch.conf", kEtcNsswitch);
}

// An empty tmpfs on /run: the service's runtime directory there is the
// test's own.
inline bool private_run() { return mount("none", "/run", "tmpfs", 0, "size=1m,mode=755") == 0; }

// The mounts of every test namespace: /tmp and /run of its own, and /etc
// with the test's own name-service files.
inline bool private_files() { return cover_tmp() && private_run() && private_etc(); }

// A mount namespace with an empty tmpfs on /tmp and /run, and a private /etc.
inline bool private_tmp() {
  if (!enter(CLONE_NEWNS)) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return private_files();
}

// Brings the loopback interface of the current network namespace up.
inline bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// Mount and network namespaces: private /tmp, /run and /etc (above) and a
// network of loopback only.
inline bool private_tmp_and_net() {
  if (!enter(CLONE_NEWNS | CLONE_NEWNET)) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (!private_files()) return false;
  return loopback_up();
}

}  // namespace test_ns

#endif
