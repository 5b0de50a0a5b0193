# The PSP heaps at their size limits map 1 GiB each: one program of its own,
# label "slow", never run beside other tests.
add_executable(test_psp_heap_big ${CMAKE_CURRENT_LIST_DIR}/psp_heap_big.cpp)
target_link_libraries(test_psp_heap_big PRIVATE qlx_testsupport GTest::gtest_main)
target_include_directories(test_psp_heap_big PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_test(NAME PspHeapBig COMMAND test_psp_heap_big)
set_tests_properties(PspHeapBig PROPERTIES LABELS "slow;sim" RUN_SERIAL TRUE TIMEOUT 900)

# The TPM marshalling test takes libtss2's marshalling as its oracle.
if(TARGET test_psp_tpm_tpm_mu AND TSS2MU_FOUND)
  target_link_libraries(test_psp_tpm_tpm_mu PRIVATE PkgConfig::TSS2MU)
elseif(TARGET test_psp_tpm_tpm_mu)
  target_compile_definitions(test_psp_tpm_tpm_mu PRIVATE QLX_NO_TSS2_MU)
endif()
