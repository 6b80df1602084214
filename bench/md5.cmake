# MD5 throughput of the library beside OpenSSL's (OpenSSL is optional: a
# build without it, e.g. the ARM cross build, measures the library alone).
add_executable(md5_bench ${CMAKE_CURRENT_LIST_DIR}/md5_bench.cpp)
target_link_libraries(md5_bench PRIVATE vok)
find_package(OpenSSL QUIET)
if(OpenSSL_FOUND)
  target_link_libraries(md5_bench PRIVATE OpenSSL::Crypto)
  target_compile_definitions(md5_bench PRIVATE VOK_BENCH_HAVE_OPENSSL=1)
endif()
