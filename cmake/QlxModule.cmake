# qlx_add_objects(NAME): builds every C, C++ and assembly source below the
# calling folder into the object library qlx_obj_NAME, which libqlx.so and
# qlx_internal are made of.
#
# Instruction-set flags follow the file name, so a kernel file says what it
# needs and nothing else is compiled with it:
#   *_aesni.*   AES-NI, PCLMULQDQ, SSE4.1
#   *_avx.*     AVX (+AES-NI, PCLMULQDQ)
#   *_avx2.*    AVX2, BMI1/2, ADX (+AES-NI, PCLMULQDQ)
#   *_avx512.*  AVX-512 F/BW/DQ/VL, GFNI, VAES, VPCLMULQDQ (+AVX2 set)
# A folder may hold a local.cmake, included in the same scope, for further
# per-file properties (set_source_files_properties).
set(QLX_FLAGS_AESNI -msse4.1 -maes -mpclmul)
set(QLX_FLAGS_AVX -mavx -maes -mpclmul)
set(QLX_FLAGS_AVX2 -mavx2 -mbmi -mbmi2 -madx -maes -mpclmul)
set(QLX_FLAGS_AVX512 -mavx2 -mbmi -mbmi2 -madx -maes -mpclmul -mavx512f -mavx512bw
    -mavx512dq -mavx512vl -mgfni -mvaes -mvpclmulqdq)

function(qlx_isa_flags)
  foreach(f IN LISTS ARGN)
    get_filename_component(stem ${f} NAME_WE)
    if(stem MATCHES "_avx512$")
      set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "${QLX_FLAGS_AVX512}")
    elseif(stem MATCHES "_avx2$")
      set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "${QLX_FLAGS_AVX2}")
    elseif(stem MATCHES "_avx$")
      set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "${QLX_FLAGS_AVX}")
    elseif(stem MATCHES "_aesni$")
      set_source_files_properties(${f} PROPERTIES COMPILE_OPTIONS "${QLX_FLAGS_AESNI}")
    endif()
  endforeach()
endfunction()

function(qlx_add_objects name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  if(NOT srcs)
    return()
  endif()
  add_library(qlx_obj_${name} OBJECT ${srcs})
  target_compile_options(qlx_obj_${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_libraries(qlx_obj_${name} PRIVATE OpenSSL::Crypto PkgConfig::CJSON PkgConfig::NUMA PkgConfig::FFTW)
  qlx_isa_flags(${srcs})
  file(GLOB_RECURSE locals CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/local.cmake)
  foreach(l IN LISTS locals)
    include(${l})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QLX_OBJ_LIBS qlx_obj_${name})
endfunction()
