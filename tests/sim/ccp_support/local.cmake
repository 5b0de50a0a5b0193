# The co-processor model tests (tests/sim/ccp_*_test.cpp) link the model.
file(GLOB QLX_CCP_MODEL_TESTS ${CMAKE_CURRENT_LIST_DIR}/../ccp_*_test.cpp)
foreach(t IN LISTS QLX_CCP_MODEL_TESTS)
  get_filename_component(stem ${t} NAME_WE)
  string(REGEX REPLACE "_test$" "" stem ${stem})
  if(TARGET test_sim_${stem} AND TARGET qlxsim_ccp)
    target_link_libraries(test_sim_${stem} PRIVATE qlxsim_ccp)
  endif()
endforeach()
# The demo step is tested from its own source file.
if(TARGET test_sim_ccp_demo)
  target_sources(test_sim_ccp_demo PRIVATE ${CMAKE_SOURCE_DIR}/tools/demo/sim_passthrough.cpp
                 ${CMAKE_SOURCE_DIR}/tools/demo/ccp_report.cpp)
endif()
