# harness_selftest: a verification program over the harness whose tests
# the GoogleTest cases choose (built with the tests, never installed). The
# malloc interposer is left out of the sanitizer builds.
set(qlx_selftest_malloc selftest_malloc.cpp)
if(QLX_SANITIZE)
  set(qlx_selftest_malloc selftest_no_malloc.cpp)
endif()
add_executable(harness_selftest ${CMAKE_CURRENT_LIST_DIR}/harness_selftest.cpp
               ${CMAKE_CURRENT_LIST_DIR}/${qlx_selftest_malloc})
target_link_libraries(harness_selftest PRIVATE qlx_test_util)
if(TARGET test_tools_test_util_harness)
  add_dependencies(test_tools_test_util_harness harness_selftest)
  target_compile_definitions(test_tools_test_util_harness PRIVATE
    HARNESS_SELFTEST_PATH="$<TARGET_FILE:harness_selftest>"
    HARNESS_TAP_COUNT_PATH="${CMAKE_CURRENT_LIST_DIR}/tap_count.pl")
endif()
# The harness helpers' tests run twice: against qlx_test_helpers, and as a
# twin (<name>11) against qlx_test_helpers11, the helpers at the OpenSSL 1.1
# interface level. The job-runner tests also take the crash report from the
# harness proper. The engine-facing tests load the engine from the build
# tree.
foreach(t accel engine_helpers runners sm_ops)
  if(TARGET test_tools_test_util_${t})
    target_link_libraries(test_tools_test_util_${t} PRIVATE qlx_test_helpers)
    add_executable(test_tools_test_util_${t}11 ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cpp)
    target_link_libraries(test_tools_test_util_${t}11 PRIVATE GTest::gtest_main qlx_testsupport qlx_test_helpers11)
    gtest_discover_tests(test_tools_test_util_${t}11 DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS sim)
  endif()
endforeach()
foreach(t test_tools_test_util_runners test_tools_test_util_runners11)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tools/test_util/backtrace.cpp)
  endif()
endforeach()
foreach(t test_tools_test_util_engine_helpers test_tools_test_util_engine_helpers11
         test_tools_test_util_sm_ops test_tools_test_util_sm_ops11)
  if(TARGET ${t})
    add_dependencies(${t} qlx_engine qlxsim)
    target_link_libraries(${t} PRIVATE ${CMAKE_DL_LIBS})
    target_compile_definitions(${t} PRIVATE QLX_ENGINES_DIR="${PROJECT_BINARY_DIR}/engines")
  endif()
endforeach()
