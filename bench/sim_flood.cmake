# vok-sim-server under a flood of datagrams it must refuse: its CPU per
# datagram and a genuine line's keep-alive round trip, driven from the host
# in private namespaces.
if(NOT CMAKE_CROSSCOMPILING)
  include(${PROJECT_SOURCE_DIR}/tests/system/harness.cmake)
  add_executable(sim_flood_bench ${CMAKE_CURRENT_LIST_DIR}/sim_flood_bench.cpp)
  target_link_libraries(sim_flood_bench PRIVATE vok_sys_harness)
  target_compile_definitions(sim_flood_bench PRIVATE
    VOK_TOOLS_DIR="$<TARGET_FILE_DIR:vok-sim-server>")
  add_dependencies(sim_flood_bench vok-sim-server)
endif()
