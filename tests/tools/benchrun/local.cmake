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
# The program's own tests run the built benchrun.
if(TARGET test_tools_benchrun_cli)
  add_dependencies(test_tools_benchrun_cli benchrun qlx_engine qlx_engine_faults qlxsim)
  target_compile_definitions(test_tools_benchrun_cli PRIVATE BENCHRUN_PATH="$<TARGET_FILE:benchrun>"
                             QLX_ENGINES_DIR="${PROJECT_BINARY_DIR}/engines"
                             QLX_ENGINES_FAULTS_DIR="${PROJECT_BINARY_DIR}/engines-faults")
endif()
