# The module monitor's round of status reads through the configuration
# client, against a stand-in server in a private /tmp (tests/unit/test_ns.h).
add_executable(syscfg_round_bench ${CMAKE_CURRENT_LIST_DIR}/syscfg_round_bench.cpp)
target_link_libraries(syscfg_round_bench PRIVATE vok)

