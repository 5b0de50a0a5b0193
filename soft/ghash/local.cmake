# The copying GHASH's AVX-512 groups: only what its probe checks (AVX-512
# F/BW/VL and PCLMULQDQ), not the whole *_avx512 set; with VPCLMULQDQ
# enabled the compiler could encode the 128-bit products in a form that
# processors without it do not run.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ghash_copy_avx512vl.cpp PROPERTIES COMPILE_OPTIONS
                            "-mavx512f;-mavx512bw;-mavx512vl;-mpclmul")
