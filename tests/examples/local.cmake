# The examples' programs run as tests: qlx_sm_basics (software only) on an
# empty simulated-machine root, so no configuration or device of the host
# is read; qlx_sdf_demo through test_examples_sdf_demo, which runs the SDF
# part of scripts/demo with the broker daemon and the OpenSSL provider.
if(TARGET test_examples_sdf_demo)
  add_dependencies(test_examples_sdf_demo qlx_sdf_demo qlxd qlxsim qlx_provider)
endif()
if(TARGET test_examples_docs)
  target_link_libraries(test_examples_docs PRIVATE PkgConfig::CJSON)
endif()
if(TARGET qlx_sm_basics)
  add_test(NAME example_sm_basics
           COMMAND sh -c "root=$(mktemp -d \"\${QLX_TEST_SHM_DIR:-/dev/shm}/qlx-example.XXXXXX\") && mkdir -p \"$root/etc\" \"$root/dev/shm\" && QLX_SIM_ROOT=\"$root\" \"$1\"; rc=$?; rm -rf \"$root\"; exit $rc"
                   sh $<TARGET_FILE:qlx_sm_basics>)
  set_tests_properties(example_sm_basics PROPERTIES LABELS unit TIMEOUT 300)
endif()
