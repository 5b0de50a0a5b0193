# The engine verification programs run on simulated machines against the
# engine (and its test copy) of the build tree.
foreach(t test_tools_enginecheck_enginecheck test_tools_enginecheck_enginecheck_slow)
  if(TARGET ${t})
    add_dependencies(${t} enginecheck enginecheck11 qlx_engine qlx_engine_faults qlxsim)
    target_compile_definitions(${t} PRIVATE
      ENGINECHECK_PATH="$<TARGET_FILE:enginecheck>" ENGINECHECK11_PATH="$<TARGET_FILE:enginecheck11>"
      QLX_ENGINES_DIR="${PROJECT_BINARY_DIR}/engines"
      QLX_ENGINES_FAULTS_DIR="${PROJECT_BINARY_DIR}/engines-faults"
      HARNESS_TAP_COUNT_PATH="${PROJECT_SOURCE_DIR}/tests/tools/test_util/tap_count.pl")
  endif()
endforeach()
