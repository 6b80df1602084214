// Private namespaces for tests that need fixed paths (/tmp/...) or their own
// network, so that nothing of the machine's is touched.  Call these at the
// start of main() or of a test program's global set-up, before any thread
// is started.  Root uses mount and network namespaces directly; another
// user first enters a user namespace in which it is root.
#ifndef VOK_TESTS_TEST_NS_H
#define VOK_TESTS_TEST_NS_H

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

// A mount namespace with an empty tmpfs on /tmp.
inline bool private_tmp() {
  if (!enter(CLONE_NEWNS)) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return cover_tmp();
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

// Mount and network namespaces: private /tmp and a network of loopback only.
inline bool private_tmp_and_net() {
  if (!enter(CLONE_NEWNS | CLONE_NEWNET)) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (!cover_tmp()) return false;
  return loopback_up();
}

}  // namespace test_ns

#endif
