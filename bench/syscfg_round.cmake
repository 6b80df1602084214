# The module monitor's round of status reads through the configuration
# client, against a stand-in server in a private /tmp (test_ns.h).
add_executable(syscfg_round_bench ${CMAKE_CURRENT_LIST_DIR}/syscfg_round_bench.cpp)
target_link_libraries(syscfg_round_bench PRIVATE vok)
target_include_directories(syscfg_round_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
