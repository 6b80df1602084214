#include "tests/system/sys_proc.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "tests/unit/test_ns.h"

#ifndef VOK_DEFAULT_BIN
#define VOK_DEFAULT_BIN ""
#endif

namespace sys {

const Target &target() {
  static Target t = [] {
    Target r;
    const char *bin = getenv("VOK_BIN");
    r.bin = bin && *bin ? bin : VOK_DEFAULT_BIN;
    const char *emu = getenv("VOK_EMU");
    if (emu) {
      std::istringstream in(emu);
      std::string w;
      while (in >> w) r.emu.push_back(w);
    }
    return r;
  }();
  return t;
}

namespace {
// In the sandbox's own /tmp; the sanitizers add ".<pid>".
constexpr char kSanitizerDir[] = "/tmp";
constexpr char kSanitizerName[] = "sanitizer-report";
}  // namespace

void set_sanitizer_env(std::map<std::string, std::string> *env, bool emulated,
                       const std::string &asan_extra) {
  std::string asan = std::string("detect_leaks=") + (emulated ? "0" : "1") +
                     ":verify_asan_link_order=0:log_path=" + kSanitizerDir + "/" + kSanitizerName;
  if (!asan_extra.empty()) asan += ":" + asan_extra;
  (*env)["ASAN_OPTIONS"] = asan;
  (*env)["LSAN_OPTIONS"] = std::string("suppressions=") + VOK_SOURCE_DIR + "/tests/system/lsan.supp";
}

std::string sanitizer_reports() {
  std::string text;
  DIR *d = opendir(kSanitizerDir);
  if (!d) return text;
  while (struct dirent *e = readdir(d)) {
    if (strncmp(e->d_name, kSanitizerName, sizeof kSanitizerName - 1) != 0) continue;
    std::string path = std::string(kSanitizerDir) + "/" + e->d_name;
    if (FILE *f = fopen(path.c_str(), "r")) {
      char buf[4096];
      size_t n;
      text += "---- " + path + " ----\n";
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
    }
    unlink(path.c_str());
  }
  closedir(d);
  return text;
}

int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

bool write_text_file(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  close(fd);
  return ok;
}

// Creates the file at path, but only on a tmpfs: the sandbox's own mounts
// (/tmp, /run, /dev, /etc) are tmpfs, and nothing is ever created on the
// machine's disk.
static bool touch(const std::string &path) {
  std::string dir = path.substr(0, path.rfind('/') + 1);
  struct statfs fs;
  if (statfs(dir.empty() ? "." : dir.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    errno = EPERM;
    return false;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void unbind(const std::string &dst) {
  while (umount2(dst.c_str(), MNT_DETACH) == 0) {
  }
}

bool bind_file(const std::string &src, const std::string &dst) {
  unbind(dst);
  if (access(dst.c_str(), F_OK) != 0 && !touch(dst)) return false;
  return mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool wait_path(const std::string &path, int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  while (access(path.c_str(), F_OK) != 0) {
    if (now_ms() > end) return false;
    usleep(10000);
  }
  return true;
}

int bind_ptys(const std::string &pty_file) {
  FILE *f = fopen(pty_file.c_str(), "r");
  if (!f) return 0;
  int line, bound = 0;
  char slave[256];
  while (fscanf(f, "%d %255s", &line, slave) == 2) {
    if (!bind_file(slave, "/dev/ttyS" + std::to_string(line + 4))) {
      bound = -1;
      break;
    }
    bound++;
  }
  fclose(f);
  return bound;
}

namespace {

// The state letter and parent of a process from /proc/<pid>/stat; false
// when it is gone.
bool stat_of(pid_t pid, char *state, int *ppid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[512];
  size_t k = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[k] = 0;
  const char *rp = strrchr(buf, ')');  // the name may hold blanks
  return rp && sscanf(rp + 1, " %c %d", state, ppid) == 2;
}

}  // namespace

std::vector<pid_t> child_pids(pid_t pid) {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    if (!isdigit((unsigned char)e->d_name[0])) continue;
    char state;
    int ppid = 0;
    if (stat_of(atoi(e->d_name), &state, &ppid) && ppid == pid) out.push_back(atoi(e->d_name));
  }
  closedir(d);
  return out;
}

bool process_alive(pid_t pid) {
  char state = 0;
  int ppid;
  return stat_of(pid, &state, &ppid) && state != 'Z' && state != 'X';
}

bool set_users(const std::string &passwd, const std::string &group,
               const std::string &root_home) {
  // The private /etc is a tmpfs: with the machine's file unbound, the
  // name is the sandbox's own file.
  unbind("/etc/passwd");
  unbind("/etc/group");
  return write_text_file("/etc/passwd", "root:x:0:0:root:" + root_home + ":/bin/sh\n"
                                        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
                                        passwd) &&
         write_text_file("/etc/group", "root:x:0:\ndialout:x:20:\nnogroup:x:65534:\n" + group);
}

bool enter_sandbox(std::string *why) {
  if (!test_ns::private_tmp_and_net()) {
    *why = std::string("private namespaces: ") + strerror(errno);
    return false;
  }
  if (!set_users()) {
    *why = std::string("users of the sandbox: ") + strerror(errno);
    return false;
  }
  // Keep the few device nodes that the binary, the emulator and the
  // pseudo-terminals need, and hide every real serial port.
  const char *keep = "/tmp/.hostdev";
  mkdir(keep, 0755);
  if (mount("/dev", keep, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    *why = std::string("bind /dev: ") + strerror(errno);
    return false;
  }
  if (mount("none", "/dev", "tmpfs", 0, "size=1m,mode=755") != 0) {
    *why = std::string("tmpfs on /dev: ") + strerror(errno);
    return false;
  }
  for (const char *n : {"null", "zero", "random", "urandom", "tty", "full"}) {
    std::string from = std::string(keep) + "/" + n, to = std::string("/dev/") + n;
    if (access(from.c_str(), F_OK) != 0) continue;
    if (!bind_file(from, to)) {
      *why = "bind " + to + ": " + strerror(errno);
      return false;
    }
  }
  mkdir("/dev/pts", 0755);
  if (mount((std::string(keep) + "/pts").c_str(), "/dev/pts", nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("bind /dev/pts: ") + strerror(errno);
    return false;
  }
  // A ptmx node outside its devpts does not find its instance: use the
  // instance's own multiplexer, as containers do.
  // (void)!: failures here are ignored on purpose (the fortified C library
  // marks symlink() warn_unused_result).
  (void)!symlink("pts/ptmx", "/dev/ptmx");
  mkdir("/dev/shm", 01777);
  mount("none", "/dev/shm", "tmpfs", 0, "size=1m");
  (void)!symlink("/proc/self/fd", "/dev/fd");
  (void)!symlink("/proc/self/fd/0", "/dev/stdin");
  (void)!symlink("/proc/self/fd/1", "/dev/stdout");
  (void)!symlink("/proc/self/fd/2", "/dev/stderr");
  return true;
}

Process::~Process() {
  stop();
}

bool Process::start(const std::vector<std::string> &args,
                    const std::map<std::string, std::string> &env,
                    const std::vector<std::string> &prefix) {
  const Target &t = target();
  std::vector<std::string> argv_s = prefix;
  argv_s.insert(argv_s.end(), t.emu.begin(), t.emu.end());
  argv_s.push_back(t.bin);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  return run(argv_s, env);
}

bool Process::run(const std::vector<std::string> &argv_in,
                  const std::map<std::string, std::string> &env) {
  std::vector<std::string> argv_s = argv_in;
  std::vector<std::string> env_s;
  for (auto &[k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char *> argv, envp;
  for (auto &s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto &s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  int ep[2], op[2];
  if (pipe2(ep, O_CLOEXEC) != 0) return false;
  if (pipe2(op, O_CLOEXEC) != 0) {
    close(ep[0]);
    close(ep[1]);
    return false;
  }
  int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A group of its own, so that a wrapper and what it starts end together.
    setpgid(0, 0);
    if (nul >= 0) dup2(nul, 0);
    dup2(op[1], 1);
    dup2(err_override_ >= 0 ? err_override_ : ep[1], 2);
    // The test's own signal settings must not leak into the service.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (nul >= 0) close(nul);
  close(ep[1]);
  close(op[1]);
  err_fd_ = ep[0];
  out_fd_ = op[0];
  pid_ = pid;
  status_ = -1;
  reader_ = std::thread(&Process::reader, this);
  return true;
}

void Process::reader() {
  struct pollfd p[2] = {{err_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(p[i].fd);
        p[i].fd = -1;
        open_count--;
        continue;
      }
      std::lock_guard<std::mutex> g(mu_);
      (i == 0 ? err_ : out_).append(buf, n);
      cv_.notify_all();
    }
  }
}

bool Process::running() {
  if (pid_ < 0 || status_ >= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::wait_exit(int timeout_ms) {
  if (pid_ < 0) return -1;
  int64_t end = now_ms() + timeout_ms;
  while (running()) {
    if (now_ms() >= end) return -1;
    usleep(2000);
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}

void Process::stop() {
  if (pid_ < 0) return;
  if (running()) {
    kill(-pid_, SIGTERM);
    if (wait_exit(3000) < 0) {
      kill(-pid_, SIGKILL);
      wait_exit(10000);
    }
  }
  // Whatever else of the group still holds the output pipes.
  kill(-pid_, SIGKILL);
  if (reader_.joinable()) reader_.join();
}

std::string Process::err() {
  std::lock_guard<std::mutex> g(mu_);
  return err_;
}

std::string Process::out() {
  std::lock_guard<std::mutex> g(mu_);
  return out_;
}

size_t Process::err_size() {
  std::lock_guard<std::mutex> g(mu_);
  return err_.size();
}

size_t Process::wait_err(const std::string &text, int timeout_ms, size_t from) {
  return wait_in(err_, text, timeout_ms, from);
}

size_t Process::wait_out(const std::string &text, int timeout_ms, size_t from) {
  return wait_in(out_, text, timeout_ms, from);
}

size_t Process::wait_in(const std::string &buf, const std::string &text, int timeout_ms,
                        size_t from) {
  std::unique_lock<std::mutex> g(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t pos = buf.find(text, from);
    if (pos != std::string::npos) return pos;
    if (cv_.wait_until(g, deadline) == std::cv_status::timeout) return buf.find(text, from);
  }
}

namespace {
size_t count_in(const std::string &buf, const std::string &text) {
  size_t n = 0;
  for (size_t p = buf.find(text); p != std::string::npos; p = buf.find(text, p + 1)) n++;
  return n;
}
}  // namespace

size_t Process::count_err(const std::string &text) {
  std::lock_guard<std::mutex> g(mu_);
  return count_in(err_, text);
}

size_t Process::count_out(const std::string &text) {
  std::lock_guard<std::mutex> g(mu_);
  return count_in(out_, text);
}

long Process::wakeups() {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid_);
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long total = 0;
  while (fgets(line, sizeof line, f)) {
    long v;
    if (sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1) total += v;
    if (sscanf(line, "nonvoluntary_ctxt_switches: %ld", &v) == 1) total += v;
  }
  fclose(f);
  return total;
}

double Process::cpu_ms() {
  char path[64];
  // Nanosecond run time of the main thread where the kernel keeps it.
  snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid_);
  if (FILE *f = fopen(path, "r")) {
    unsigned long long ns = 0;
    int got = fscanf(f, "%llu", &ns);
    fclose(f);
    if (got == 1) return ns / 1e6;
  }
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid_);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  // Fields after the command name (which may hold blanks) start after ')'.
  char *p = strrchr(buf, ')');
  if (!p) return -1;
  unsigned long utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

}  // namespace sys
