# The soak run of the whole service binary (not part of CI: it takes ten
# minutes and more).  Host build only, like service_bench.
if(NOT CMAKE_CROSSCOMPILING AND TARGET vok_module)
  set(VOK_SYS_DIR ${CMAKE_SOURCE_DIR}/tests/system)
  add_executable(soak_bench ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cpp
                 ${VOK_SYS_DIR}/sys_proc.cpp ${VOK_SYS_DIR}/sys_peers.cpp ${VOK_SYS_DIR}/sys_wire.cpp)
  target_include_directories(soak_bench PRIVATE ${VOK_SYS_DIR} ${CMAKE_SOURCE_DIR}/tests/unit)
  target_compile_definitions(soak_bench PRIVATE VOK_DEFAULT_BIN="$<TARGET_FILE:vok_module>")
  target_link_libraries(soak_bench PRIVATE pthread)
  add_dependencies(soak_bench vok_module)
endif()
