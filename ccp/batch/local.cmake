# The batch engine goes into driver module objects (ccp_sm2_mod): no
# exception tables, so it never ties them to the C++ run-time library.
target_compile_options(qlx_obj_ccp_batch PRIVATE -fno-exceptions)
