# The key-management service's unit tests (tests/sim/psp_km_*_test.cpp
# without a running machine) link the PSP model.
foreach(stem psp_km_chain)
  if(TARGET test_sim_${stem} AND TARGET qlxsim_psp)
    target_link_libraries(test_sim_${stem} PRIVATE qlxsim_psp)
  endif()
endforeach()
