# One structure call through the Linux driver backend to the virtual AppleSMC and back.
add_executable(vsmc_roundtrip_bench ${CMAKE_CURRENT_LIST_DIR}/vsmc_roundtrip_bench.cpp)
target_link_libraries(vsmc_roundtrip_bench PRIVATE tavrin_vsmc_core tavrin_smc benchmark::benchmark)
