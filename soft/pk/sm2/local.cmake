# Software SM2: the fixed-base table is generated at build time by a host
# program that computes with OpenSSL's EC arithmetic (tools/gen), and its
# output is compiled into this folder's objects.
add_executable(qlx_gen_sm2_table ${PROJECT_SOURCE_DIR}/tools/gen/sm2_table.cpp)
target_link_libraries(qlx_gen_sm2_table PRIVATE OpenSSL::Crypto)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/gen/sm2_table.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/gen
  COMMAND qlx_gen_sm2_table ${PROJECT_BINARY_DIR}/gen/sm2_table.cpp.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${PROJECT_BINARY_DIR}/gen/sm2_table.cpp.tmp
          ${PROJECT_BINARY_DIR}/gen/sm2_table.cpp
  DEPENDS qlx_gen_sm2_table
  COMMENT "Generating the SM2 fixed-base table"
  VERBATIM)
target_sources(qlx_obj_soft_pk_sm2 PRIVATE ${PROJECT_BINARY_DIR}/gen/sm2_table.cpp)
