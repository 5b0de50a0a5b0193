# The benchmark's option parser and helpers; the parser's tests run over
# benchrun's own option table.
foreach(t opt apps engine_setup)
  if(TARGET test_tools_speedlib_${t})
    target_link_libraries(test_tools_speedlib_${t} PRIVATE qlx_benchrun_core)
  endif()
endforeach()
