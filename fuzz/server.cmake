# makeReply over arbitrary request bytes, with the controller over the fake driver.
add_executable(make_reply_fuzz ${CMAKE_CURRENT_LIST_DIR}/make_reply_fuzz.cpp)
target_compile_options(make_reply_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(make_reply_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(make_reply_fuzz PRIVATE tavrin_server tavrin_testing)
if(TAVRIN_TESTS)
  # A short run over the committed seeds; new inputs go to the build tree only.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-corpus/make_reply)
  add_test(NAME fuzz.make_reply
           COMMAND make_reply_fuzz -runs=10000 -seed=1 -max_len=8192
                   -dict=${CMAKE_CURRENT_LIST_DIR}/make_reply.dict
                   ${CMAKE_BINARY_DIR}/fuzz-corpus/make_reply
                   ${CMAKE_CURRENT_LIST_DIR}/corpus/make_reply)
  set_tests_properties(fuzz.make_reply PROPERTIES LABELS fuzz TIMEOUT 120)
endif()
