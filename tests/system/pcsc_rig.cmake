# pcscd with its virtual reader and the project's card program, inside a
# test's namespaces (sys_pcsc.h): for the system tests of real cards and
# the benchmark of the SIM server, each of which includes this file.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/harness.cmake)
add_library(vok_pcsc_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/sys_pcsc.cpp)
target_link_libraries(vok_pcsc_rig PUBLIC vok_sys_harness)
