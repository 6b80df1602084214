// The main() of a test program whose tests need private namespaces.
#ifndef VOK_TESTS_NS_MAIN_H
#define VOK_TESTS_NS_MAIN_H

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include "tests/unit/test_ns.h"

// Defines main(): enters the namespaces with enter_ns (a function of
// test_ns.h, or a lambda that calls them) before gtest or any thread starts,
// then runs the tests.  When that fails the program ends with status 1 and
// "cannot enter <what>: <reason>" on standard error.
#define TEST_NS_MAIN(enter_ns, what)                                   \
  int main(int argc, char **argv) {                                    \
    if (!(enter_ns)()) {                                               \
      fprintf(stderr, "cannot enter %s: %s\n", what, strerror(errno)); \
      return 1;                                                        \
    }                                                                  \
    ::testing::InitGoogleTest(&argc, argv);                            \
    return RUN_ALL_TESTS();                                            \
  }

#endif
