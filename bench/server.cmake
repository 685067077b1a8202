# makeReply: parsing and framing alone, and with the real controller over the fake driver.
add_executable(make_reply_bench ${CMAKE_CURRENT_LIST_DIR}/make_reply_bench.cpp)
target_link_libraries(make_reply_bench PRIVATE tavrin_server tavrin_testing benchmark::benchmark)
