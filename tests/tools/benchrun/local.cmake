# benchrun's core: loops, HMAC, job runner and report. The loop tests run
# the engine (and its fault copy) from the build tree on simulated machines.
foreach(t report sm3_hmac loops job_runner ecc_data workers cli)
  if(TARGET test_tools_benchrun_${t})
    target_link_libraries(test_tools_benchrun_${t} PRIVATE qlx_benchrun_core)
  endif()
endforeach()
if(TARGET test_tools_benchrun_loops)
  add_dependencies(test_tools_benchrun_loops qlx_engine_faults qlxsim)
  target_link_libraries(test_tools_benchrun_loops PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(test_tools_benchrun_loops PRIVATE QLX_ENGINES_FAULTS_DIR="${PROJECT_BINARY_DIR}/engines-faults")
endif()
