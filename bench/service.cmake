# Figures of the whole service binary, driven from the host like the
# system tests, through their harness.  A cross build has no host binary to
# drive.
# The minimal relay that row l measures as the floor: built for the target
# too, to run it under the same emulator as the service.
add_executable(floor_relay ${CMAKE_CURRENT_LIST_DIR}/floor_relay.cpp)
target_link_libraries(floor_relay PRIVATE vok_service)

if(NOT CMAKE_CROSSCOMPILING)
  include(${PROJECT_SOURCE_DIR}/tests/system/harness.cmake)
  add_executable(service_bench ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp)
  target_link_libraries(service_bench PRIVATE vok_sys_harness)
  # Row k runs the project's simulators from this build.
  target_compile_definitions(service_bench PRIVATE
    VOK_TOOLS_DIR="$<TARGET_FILE_DIR:vok-sim-server>"
    VOK_FLOOR_RELAY="$<TARGET_FILE:floor_relay>")
  add_dependencies(service_bench vok-sim-server vok-tel-sim floor_relay)
endif()
