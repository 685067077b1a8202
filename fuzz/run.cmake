# Timed runs of every fuzzer from a copy of its committed seeds (the tree is never written).
# Deferred to the end of this directory, so that every fragment has defined its target.
set(TAVRIN_FUZZ_SECONDS 60 CACHE STRING "Seconds each timed fuzzer run lasts")

function(tavrin_timed_fuzz_runs)
  if(NOT TAVRIN_TESTS)
    return()
  endif()
  # name | fuzzer target | options beyond the common ones
  set(runs
      "make_reply|make_reply_fuzz|-max_len=8192 -dict=${CMAKE_CURRENT_SOURCE_DIR}/make_reply.dict")
  if(NOT APPLE)
    list(APPEND runs "vsmc_frame|vsmc_frame_fuzz|")
  endif()
  foreach(run IN LISTS runs)
    string(REPLACE "|" ";" fields "${run}")
    list(GET fields 0 name)
    list(GET fields 1 target)
    list(GET fields 2 options)
    separate_arguments(options UNIX_COMMAND "${options}")
    set(artifacts ${CMAKE_CURRENT_BINARY_DIR}/artifacts/${name}/)
    file(MAKE_DIRECTORY ${artifacts})
    add_test(NAME fuzz.${name}.timed
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_timed.sh ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}
                     $<TARGET_FILE:${target}> -max_total_time=${TAVRIN_FUZZ_SECONDS} -seed=1
                     -timeout=10 -print_final_stats=1 -artifact_prefix=${artifacts} ${options})
    math(EXPR limit "${TAVRIN_FUZZ_SECONDS} + 120")
    set_tests_properties(fuzz.${name}.timed PROPERTIES LABELS fuzz TIMEOUT ${limit})
  endforeach()
endfunction()

cmake_language(DEFER CALL tavrin_timed_fuzz_runs)
