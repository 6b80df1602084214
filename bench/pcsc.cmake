# Time of a SIM exchange at the SIM server: a card in a PC/SC reader (pcscd
# with its virtual reader and the project's card program) beside the
# server's own virtual SIM, in the same run.  Needs a server built with
# PC/SC, and pcscd with the virtual reader installed (it says so otherwise).
if(NOT CMAKE_CROSSCOMPILING)
  include(${PROJECT_SOURCE_DIR}/tests/system/pcsc_rig.cmake)
  add_executable(pcsc_bench ${CMAKE_CURRENT_LIST_DIR}/pcsc_bench.cpp)
  target_link_libraries(pcsc_bench PRIVATE vok_pcsc_rig)
  target_compile_definitions(pcsc_bench PRIVATE
    VOK_TOOLS_DIR="$<TARGET_FILE_DIR:vok-sim-server>"
    VOK_SIM_SERVER_PCSC=$<BOOL:${VOK_HAVE_PCSC}>)
  add_dependencies(pcsc_bench vok-sim-server vok-card-sim)
endif()
