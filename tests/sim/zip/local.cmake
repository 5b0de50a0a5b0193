# The compression driver tests (tests/sim/zip) use zlib as their oracle.
file(GLOB QLX_ZIP_TESTS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(t IN LISTS QLX_ZIP_TESTS)
  get_filename_component(stem ${t} NAME_WE)
  string(REGEX REPLACE "_test$" "" stem ${stem})
  if(TARGET test_sim_zip_${stem})
    target_link_libraries(test_sim_zip_${stem} PRIVATE PkgConfig::ZLIB)
  endif()
endforeach()
