# Figures of the whole service binary, driven from the host like the
# system tests (whose peer stand-ins it shares).  A cross build has no host
# binary to drive.
if(NOT CMAKE_CROSSCOMPILING AND TARGET vok_module)
  set(VOK_SYS_DIR ${CMAKE_SOURCE_DIR}/tests/system)
  add_executable(service_bench ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp
                 ${VOK_SYS_DIR}/sys_proc.cpp ${VOK_SYS_DIR}/sys_peers.cpp ${VOK_SYS_DIR}/sys_wire.cpp)
  target_include_directories(service_bench PRIVATE ${VOK_SYS_DIR} ${CMAKE_SOURCE_DIR}/tests/unit)
  target_compile_definitions(service_bench PRIVATE VOK_DEFAULT_BIN="$<TARGET_FILE:vok_module>")
  target_link_libraries(service_bench PRIVATE pthread)
  add_dependencies(service_bench vok_module)
endif()
