# The export check reads the shared library itself.
if(TARGET test_soft_pk_sm2_sm2_field)
  add_dependencies(test_soft_pk_sm2_sm2_field qlx)
endif()
