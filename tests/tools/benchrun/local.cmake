# benchrun's core: loops, HMAC, job runner and report. The loop tests run
# the engine (and its fault copy) from the build tree on simulated machines.
foreach(t report sm3_hmac loops job_runner)
  if(TARGET test_tools_benchrun_${t})
    target_link_libraries(test_tools_benchrun_${t} PRIVATE qlx_benchrun_core)
  endif()
endforeach()
