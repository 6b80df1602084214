// Redirects a descriptor (standard error by default, where the log lines go)
// into an unnamed temporary file while the capture lives, and reads back what
// was written to it.  Captures nest: an inner one saves and restores whatever
// the outer one put in place.
#ifndef VOK_TESTS_STDERR_CAPTURE_H
#define VOK_TESTS_STDERR_CAPTURE_H

#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

class StderrCapture {
 public:
  explicit StderrCapture(int fd = 2) : fd_(fd) {
    fflush(nullptr);
    file_ = tmpfile();
    if (!file_) return;
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  ~StderrCapture() {
    restore();
    if (file_) fclose(file_);
  }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  // Everything written so far; the capture goes on.
  std::string text() { return read_from(0); }

  // What was written since the last take().
  std::string take() {
    std::string out = read_from(taken_);
    taken_ += (off_t)out.size();
    return out;
  }

  // Puts the descriptor back early; what was captured stays readable.
  void restore() {
    if (saved_ < 0) return;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

 private:
  std::string read_from(off_t at) {
    fflush(nullptr);
    std::string out;
    if (!file_) return out;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fileno(file_), buf, sizeof buf, at)) > 0) {
      out.append(buf, (size_t)n);
      at += n;
    }
    return out;
  }

  int fd_;
  int saved_ = -1;
  FILE *file_ = nullptr;
  off_t taken_ = 0;
};

#endif
