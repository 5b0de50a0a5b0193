# Tests that start a simulated machine need the server built first.
if(TARGET qlxsim)
  add_dependencies(qlx_testsupport qlxsim)
endif()
