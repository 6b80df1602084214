# The harness that drives the whole vok_module binary from the host: its
# process in private namespaces, the peers' stand-ins and an independent
# datagram encoder.  Shared by the system tests and the service benchmark
# (bench/service.cmake), each of which includes this file.
include_guard(GLOBAL)

add_library(vok_sys_harness STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sys_dns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sys_peers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sys_proc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sys_raw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sys_wire.cpp)
# The type numbers come from the service's app/wire_format.h; the encoder
# and the digest are the harness's own.
target_include_directories(vok_sys_harness PUBLIC ${PROJECT_SOURCE_DIR})
# The binary to drive when VOK_BIN is not set; tests that cover /tmp keep
# the source tree reachable (tests/unit/test_ns.h).
target_compile_definitions(vok_sys_harness PRIVATE
  VOK_DEFAULT_BIN="$<TARGET_FILE:vok_module>" VOK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(vok_sys_harness PUBLIC pthread)
add_dependencies(vok_sys_harness vok_module)
