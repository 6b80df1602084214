# The test framework and what every test program shares, for tests/ and for
# the tools' own tests in tools/tests/.

# GoogleTest with gmock, built from its sources by default, so that a cross
# build gets a copy for its target (Debian's prebuilt libgtest.a is for the
# build machine only) and a sanitizer build an instrumented one.  An empty
# VOK_GTEST_SOURCE_DIR takes an installed GoogleTest instead (native builds).
set(VOK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources (with gmock) to build with the tests; empty: find_package(GTest)")
if(VOK_GTEST_SOURCE_DIR)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Not our code: set up before VOK_WERROR applies (CMakeLists.txt).
  add_subdirectory(${VOK_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # g++ 12's -Wrestrict false alarm in std::string (CMakeLists.txt) fires in
  # GoogleTest's own sources at -O3 (the ARM Release build): not ours to fix.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    foreach(t gtest gtest_main gmock gmock_main)
      target_compile_options(${t} PRIVATE -Wno-restrict)
    endforeach()
  endif()
else()
  find_package(GTest 1.10 REQUIRED)
endif()

# The shared test headers (tests/unit, named from the top of the tree like
# every own header), and the source tree's path, which tests that cover /tmp
# keep reachable (see tests/unit/test_ns.h).
add_library(vok_test_support INTERFACE)
target_include_directories(vok_test_support INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(vok_test_support INTERFACE VOK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(vok_test_support INTERFACE GTest::gmock GTest::gtest pthread)
