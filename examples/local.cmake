# The examples as programs of this build tree (the outside project in
# examples/CMakeLists.txt builds the same sources against an installed
# libqlx). C99 without extensions, as an application writes them.
foreach(ex sm_basics sdf_demo)
  add_executable(qlx_${ex} ${CMAKE_CURRENT_LIST_DIR}/${ex}.c)
  target_link_libraries(qlx_${ex} PRIVATE qlx OpenSSL::Crypto)
  set_target_properties(qlx_${ex} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/examples)
  target_compile_options(qlx_${ex} PRIVATE -pedantic)
endforeach()
