# The virtual AppleSMC's frame and control handlers.
add_executable(vsmc_frame_fuzz ${CMAKE_CURRENT_LIST_DIR}/vsmc_frame_fuzz.cpp)
# Optimised: the JSON checks of every answer would otherwise dominate each run.
target_compile_options(vsmc_frame_fuzz PRIVATE -fsanitize=fuzzer -O2)
target_link_options(vsmc_frame_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(vsmc_frame_fuzz PRIVATE tavrin_vsmc_core nlohmann_json::nlohmann_json)
if(TAVRIN_TESTS)
  # A short run over the committed seeds; longer runs are made by hand.
  # New inputs go to the build tree, never into the committed seeds.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-corpus/vsmc_frame)
  add_test(NAME fuzz.vsmc_frame
           COMMAND vsmc_frame_fuzz -runs=20000 -seed=1 ${CMAKE_BINARY_DIR}/fuzz-corpus/vsmc_frame
                   ${CMAKE_CURRENT_LIST_DIR}/corpus/vsmc_frame)
  set_tests_properties(fuzz.vsmc_frame PROPERTIES LABELS fuzz TIMEOUT 120)
endif()
