# qlx_add_objects(NAME): builds every C, C++ and assembly source below the
# calling folder into object libraries (one per folder, see below), which
# libqlx.so and qlx_internal are made of.
#
# Instruction-set flags follow the file name, so a kernel file says what it
# needs and nothing else is compiled with it:
#   *_aesni.*   AES-NI, PCLMULQDQ, SSE4.1
#   *_avx.*     AVX (+AES-NI, PCLMULQDQ)
#   *_avx2.*    AVX2, BMI1/2, ADX (+AES-NI, PCLMULQDQ)
#   *_avx512.*  AVX-512 F/BW/DQ/VL, GFNI, VAES, VPCLMULQDQ (+AVX2 set)
# A folder may hold a local.cmake, included in the scope of the top folder's
# CMakeLists.txt, for further per-file properties; name files there with
# ${CMAKE_CURRENT_LIST_DIR}/file.cpp.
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
  # One object library per folder that holds sources: qlx_obj_<path with _>,
  # e.g. soft/sm3 -> qlx_obj_soft_sm3, so a module object (ld -r) can be
  # linked from exactly the library's objects of that folder.
  set(dirs "")
  foreach(f IN LISTS srcs)
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d IN LISTS dirs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${d})
    string(REPLACE "/" "_" tgt ${rel})
    set(tgt qlx_obj_${tgt})
    file(GLOB dsrcs CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c ${d}/*.S)
    add_library(${tgt} OBJECT ${dsrcs})
    target_compile_options(${tgt} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
    target_link_libraries(${tgt} PRIVATE OpenSSL::Crypto PkgConfig::CJSON PkgConfig::NUMA PkgConfig::FFTW)
    qlx_isa_flags(${dsrcs})
    set_property(GLOBAL APPEND PROPERTY QLX_OBJ_LIBS ${tgt})
  endforeach()
  file(GLOB_RECURSE locals CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/local.cmake)
  foreach(l IN LISTS locals)
    include(${l})
  endforeach()
endfunction()
