# The benchmark's option parser and helpers; the parser's tests run over
# benchrun's own option table.
foreach(t opt apps engine_setup)
  if(TARGET test_tools_speedlib_${t})
    target_link_libraries(test_tools_speedlib_${t} PRIVATE qlx_benchrun_core)
  endif()
endforeach()
# setup_engine's tests load the engine from the build tree.
if(TARGET test_tools_speedlib_engine_setup)
  add_dependencies(test_tools_speedlib_engine_setup qlx_engine qlxsim)
  target_link_libraries(test_tools_speedlib_engine_setup PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(test_tools_speedlib_engine_setup PRIVATE QLX_ENGINES_DIR="${PROJECT_BINARY_DIR}/engines")
endif()
