# Cost of one log line in each form of the log: plain, with the journal's
# priority, with time stamps, and to a system log that reads slowly (the
# queue).
add_executable(log_line_bench ${CMAKE_CURRENT_LIST_DIR}/log_line_bench.cpp)
target_link_libraries(log_line_bench PRIVATE vok)
