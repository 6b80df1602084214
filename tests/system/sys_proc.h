// Running the service binary from a test: the sandbox that every system
// test process enters once, the binary's location (VOK_BIN, optionally run
// through VOK_EMU), and a child process whose standard output and error
// are collected so that tests can wait for log lines with deadlines.
#ifndef VOK_TESTS_SYSTEM_SYS_PROC_H
#define VOK_TESTS_SYSTEM_SYS_PROC_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sys {

// Where and how the binary runs.
struct Target {
  std::string bin;                // VOK_BIN, or the build's own vok_module
  std::vector<std::string> emu;   // VOK_EMU split at blanks; empty natively
  bool emulated() const { return !emu.empty(); }
  // Multiplier for time tolerances: qemu runs the binary several times slower.
  double slack() const { return emulated() ? 4.0 : 1.0; }
};
const Target &target();

// The sanitizers' settings for a program of this build that a test starts
// (the service natively, the simulators): leaks are findings, except what
// the C library keeps (tests/system/lsan.supp), and every report goes to a
// file of the process's own, which sanitizer_reports() reads, because the
// service closes its standard error at exit, before LeakSanitizer looks.
// Under an emulator LeakSanitizer cannot run: detect_leaks=0 there.
// `asan_extra` is added to ASAN_OPTIONS.
void set_sanitizer_env(std::map<std::string, std::string> *env, bool emulated,
                       const std::string &asan_extra = "");
// The sanitizers' reports of every program started with those settings
// that has ended since the last call ("" when there are none); the files
// are removed.
std::string sanitizer_reports();

// Enters private mount and network namespaces with a tmpfs on /tmp, /run
// and /dev (only null, zero, random, urandom, tty, ptmx and pts carried
// over, so that the binary can never reach a real serial port), a private
// /etc whose name-service files are the test's own (test_ns.h), its users
// and groups too (set_users()), and lo up.  Returns false with a reason.
bool enter_sandbox(std::string *why);
// Makes the sandbox's /etc/passwd and /etc/group root, nobody and the
// groups root, dialout and nogroup (root's HOME root_home), and then the
// lines given: never the machine's users (a service user _vok, say).
bool set_users(const std::string &passwd = "", const std::string &group = "",
               const std::string &root_home = "/root");

// Wall-clock time in microseconds (the clock of kernel receive stamps).
int64_t now_us();
inline int64_t now_ms() { return now_us() / 1000; }

// Makes dst show src through a bind mount; an earlier bind at dst is
// detached first.  A missing dst is created only on a tmpfs (one of the
// sandbox's own mounts), never on the machine's disk.
bool bind_file(const std::string &src, const std::string &dst);
// Waits up to timeout_ms for something to exist at path.
bool wait_path(const std::string &path, int timeout_ms);
// Reads the "LINE SLAVE-PATH" lines that vok-tel-sim --pty-file writes and
// shows each pseudo-terminal at the line's /dev/ttyS (line + 4).  Returns
// how many were bound, or -1 when a bind fails.
int bind_ptys(const std::string &pty_file);
// The processes whose parent is pid (zombies included), from /proc.
std::vector<pid_t> child_pids(pid_t pid);
// True while the process exists and is not a zombie.
bool process_alive(pid_t pid);
void unbind(const std::string &dst);
bool write_text_file(const std::string &path, const std::string &text);

class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // Starts the target binary with these arguments and exactly this
  // environment (nothing is inherited).  prefix runs before the emulator
  // (for example a time-warping wrapper).
  bool start(const std::vector<std::string> &args,
             const std::map<std::string, std::string> &env,
             const std::vector<std::string> &prefix = {});
  // Starts any host program (argv[0] a path) with exactly this environment.
  bool run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env);
  // The next start gives the program fd as its standard error instead of
  // the collected pipe (err() then stays empty); -1 goes back to the pipe.
  // The caller keeps fd open until the start.
  void stderr_to(int fd) { err_override_ = fd; }

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; returns the exit status (0-255), 128+signal when
  // killed by a signal, or -1 when it is still running at the deadline.
  int wait_exit(int timeout_ms);
  // SIGTERM, then SIGKILL after a grace period.
  void stop();

  // Everything written so far to standard error and standard output.
  std::string err();
  std::string out();
  // Waits until standard error holds text at or after position from;
  // returns its position or npos at the deadline.
  size_t wait_err(const std::string &text, int timeout_ms, size_t from = 0);
  // Counts occurrences of text in standard error.
  size_t count_err(const std::string &text);
  size_t count_out(const std::string &text);
  // The same for standard output.
  size_t wait_out(const std::string &text, int timeout_ms, size_t from = 0);
  size_t err_size();

  // User plus system CPU time of the process so far, in milliseconds
  // (from /proc; under an emulator, the emulator's time).
  double cpu_ms();
  // Context switches of the process's main thread so far: every wake-up
  // from a wait counts one.
  long wakeups();

 private:
  void reader();
  size_t wait_in(const std::string &buf, const std::string &text, int timeout_ms, size_t from);
  pid_t pid_ = -1;
  int status_ = -1;
  int err_fd_ = -1, out_fd_ = -1;
  int err_override_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_, out_;
};

}  // namespace sys

#endif
