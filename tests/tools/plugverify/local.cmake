# The plugverify tests run the program from the build tree against the
# provider's module directory (or the test copy's); both are built first.
foreach(t test_tools_plugverify_plugverify test_tools_plugverify_plugverify_faults)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/plugverify_run.cpp)
    add_dependencies(${t} plugverify qlx_provider qlx_provider_faults qlxsim)
    target_compile_definitions(${t} PRIVATE PLUGVERIFY_PATH="$<TARGET_FILE:plugverify>"
      PLUGVERIFY_TAP_COUNT="${PROJECT_SOURCE_DIR}/tests/tools/test_util/tap_count.pl")
  endif()
endforeach()
