# A flood of forged server commands against the whole service binary,
# driven from the host through the system tests' harness.  A cross build
# has no host binary to drive.
if(NOT CMAKE_CROSSCOMPILING)
  include(${PROJECT_SOURCE_DIR}/tests/system/harness.cmake)
  add_executable(forged_flood_bench ${CMAKE_CURRENT_LIST_DIR}/forged_flood_bench.cpp)
  target_link_libraries(forged_flood_bench PRIVATE vok_sys_harness)
endif()
