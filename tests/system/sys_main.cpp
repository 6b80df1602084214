// Entry of every system test program: the process enters its private
// namespaces before GoogleTest starts any test (and before any thread).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/system/sys_proc.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  signal(SIGPIPE, SIG_IGN);
  std::string why;
  if (!sys::enter_sandbox(&why)) {
    fprintf(stderr, "cannot prepare the sandbox: %s\n", why.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
