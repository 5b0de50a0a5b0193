# ghash_vl_avx512.cpp takes the AVX-512 flags for the EVEX encoding of its
# 128-bit instructions only: no vector code of its own may be widened to
# 512 bits (those would lower the clock of the processors it serves).
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/ghash/ghash_vl_avx512.cpp APPEND PROPERTY COMPILE_OPTIONS
             -mprefer-vector-width=128)
