# The plugverify tests run the program from the build tree against the
# provider's module directory (or the test copy's); both are built first.
foreach(t test_tools_plugverify_plugverify test_tools_plugverify_plugverify_pass
         test_tools_plugverify_plugverify_faults)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/plugverify_run.cpp)
    add_dependencies(${t} plugverify qlx_provider qlx_provider_faults qlxsim qlx_fault_preload)
    target_compile_definitions(${t} PRIVATE QLX_FAULT_PRELOAD_PATH="$<TARGET_FILE:qlx_fault_preload>")
    target_compile_definitions(${t} PRIVATE PLUGVERIFY_PATH="$<TARGET_FILE:plugverify>"
      PLUGVERIFY_TAP_COUNT="${PROJECT_SOURCE_DIR}/tests/tools/test_util/tap_count.pl")
  endif()
endforeach()
# In a sanitizer build the runs with the provider last many minutes (the
# library's software SM4 unoptimised): they join the slow label there.
if(QLX_SANITIZE AND TARGET test_tools_plugverify_plugverify_pass)
  set(qlx_pv_labels ${CMAKE_CURRENT_BINARY_DIR}/labels_tools_plugverify_plugverify_pass_sanitized.cmake)
  file(WRITE ${qlx_pv_labels} "if(qlx_tests_tools_plugverify_plugverify_pass)\n"
       "  set_tests_properties(\${qlx_tests_tools_plugverify_plugverify_pass} PROPERTIES LABELS \"sim;slow\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${qlx_pv_labels})
endif()
