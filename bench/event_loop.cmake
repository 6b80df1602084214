# Event loop under timer load: the library's loop beside libuv and libevent
# with the same workload (both optional: a build without them, e.g. the ARM
# cross build, measures the library alone).
add_executable(event_loop_bench ${CMAKE_CURRENT_LIST_DIR}/event_loop_bench.cpp)
target_link_libraries(event_loop_bench PRIVATE vok)

# pkg-config would describe the build machine's libraries in a cross build;
# there find_library() looks in the target's root only.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(VOK_BENCH_UV QUIET IMPORTED_TARGET libuv)
  pkg_check_modules(VOK_BENCH_EVENT QUIET IMPORTED_TARGET libevent)
endif()

# vok_bench_use(<name> <pkg-config target> <library> <header> <define>)
function(vok_bench_use name pc_target lib header define)
  if(TARGET ${pc_target})
    target_link_libraries(event_loop_bench PRIVATE ${pc_target})
  else()
    find_library(VOK_BENCH_${name}_LIB ${lib})
    find_path(VOK_BENCH_${name}_INC ${header})
    if(NOT VOK_BENCH_${name}_LIB OR NOT VOK_BENCH_${name}_INC)
      message(STATUS "event_loop_bench: ${lib} not found, measured without it")
      return()
    endif()
    target_link_libraries(event_loop_bench PRIVATE ${VOK_BENCH_${name}_LIB})
    target_include_directories(event_loop_bench PRIVATE ${VOK_BENCH_${name}_INC})
  endif()
  target_compile_definitions(event_loop_bench PRIVATE ${define}=1)
endfunction()

vok_bench_use(UV PkgConfig::VOK_BENCH_UV uv uv.h VOK_BENCH_HAVE_LIBUV)
vok_bench_use(EVENT PkgConfig::VOK_BENCH_EVENT event event2/event.h VOK_BENCH_HAVE_LIBEVENT)
