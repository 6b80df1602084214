# Figures of the whole service binary, driven from the host like the
# system tests, through their harness.  A cross build has no host binary to
# drive.
if(NOT CMAKE_CROSSCOMPILING)
  include(${PROJECT_SOURCE_DIR}/tests/system/harness.cmake)
  add_executable(service_bench ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp)
  target_link_libraries(service_bench PRIVATE vok_sys_harness)
  # Row k runs the project's simulators from this build.
  target_compile_definitions(service_bench PRIVATE
    VOK_TOOLS_DIR="$<TARGET_FILE_DIR:vok-sim-server>")
  add_dependencies(service_bench vok-sim-server vok-tel-sim)
endif()
