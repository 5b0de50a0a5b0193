# The engine verification programs run on simulated machines against the
# engine (and its test copy) of the build tree.
foreach(t test_tools_enginecheck_enginecheck test_tools_enginecheck_enginecheck_slow)
  if(TARGET ${t})
    add_dependencies(${t} enginecheck enginecheck11 qlx_engine qlx_engine_faults qlxsim qlx_fault_preload)
    target_compile_definitions(${t} PRIVATE QLX_FAULT_PRELOAD_PATH="$<TARGET_FILE:qlx_fault_preload>")
    target_compile_definitions(${t} PRIVATE
      ENGINECHECK_PATH="$<TARGET_FILE:enginecheck>" ENGINECHECK11_PATH="$<TARGET_FILE:enginecheck11>"
      QLX_ENGINES_DIR="${PROJECT_BINARY_DIR}/engines"
      QLX_ENGINES_FAULTS_DIR="${PROJECT_BINARY_DIR}/engines-faults"
      HARNESS_TAP_COUNT_PATH="${PROJECT_SOURCE_DIR}/tests/tools/test_util/tap_count.pl")
  endif()
endforeach()
# The program's public-key pieces, tested on their own.
foreach(suffix IN ITEMS "" 11)
  if(TARGET test_tools_enginecheck_sm2_pk)
    set(t test_tools_enginecheck_sm2_pk${suffix})
    if(NOT TARGET ${t})
      add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/sm2_pk_test.cpp)
      target_link_libraries(${t} PRIVATE GTest::gtest_main qlx_testsupport)
      gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS unit)
    endif()
    target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tools/enginecheck/sm2_pk.cpp)
    target_link_libraries(${t} PRIVATE qlx_test_helpers${suffix})
  endif()
endforeach()
# Each test runs the program on a simulated machine: up to one device run
# with its 1,000,000-encryption check (a sanitizer build about doubles it),
# under a bound of 900 s rather than the suite's 600 s.
foreach(t tools_enginecheck_enginecheck tools_enginecheck_enginecheck_slow)
  if(TARGET test_${t})
    set(qlx_enginecheck_timeout_script ${CMAKE_CURRENT_BINARY_DIR}/timeout_${t}.cmake)
    file(WRITE ${qlx_enginecheck_timeout_script}
         "if(qlx_tests_${t})\n  set_tests_properties(\${qlx_tests_${t}} PROPERTIES TIMEOUT 900)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${qlx_enginecheck_timeout_script})
  endif()
endforeach()
# In a sanitizer build the program's runs with the 1,000,000-encryption
# checks take many minutes each: the program tests join the slow label there
# (the default build runs them; the public-key pieces stay in both).
if(QLX_SANITIZE AND TARGET test_tools_enginecheck_enginecheck)
  set(qlx_ec_labels ${CMAKE_CURRENT_BINARY_DIR}/labels_tools_enginecheck_enginecheck_sanitized.cmake)
  file(WRITE ${qlx_ec_labels} "if(qlx_tests_tools_enginecheck_enginecheck)\n"
       "  set_tests_properties(\${qlx_tests_tools_enginecheck_enginecheck} PROPERTIES LABELS \"sim;slow\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${qlx_ec_labels})
endif()
