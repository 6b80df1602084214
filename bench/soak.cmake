# The soak run of the whole service binary (not part of CI: it takes ten
# minutes and more).  Host build only, like service_bench, through the same
# harness as the system tests.
if(NOT CMAKE_CROSSCOMPILING)
  include(${PROJECT_SOURCE_DIR}/tests/system/harness.cmake)
  add_executable(soak_bench ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cpp)
  target_link_libraries(soak_bench PRIVATE vok_sys_harness)
endif()
