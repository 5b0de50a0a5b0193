# The engine tests load the engine (and its fault copy) from the build tree
# and run it on simulated machines.
file(GLOB qlx_engine_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(t IN LISTS qlx_engine_tests)
  get_filename_component(n ${t} NAME_WE)
  string(REGEX REPLACE "_test$" "" n ${n})
  set(target test_modules_engine_${n})
  add_dependencies(${target} qlx_engine qlx_engine_faults qlxsim)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(${target} PRIVATE QLX_ENGINES_DIR="${PROJECT_BINARY_DIR}/engines"
                             QLX_ENGINES_FAULTS_DIR="${PROJECT_BINARY_DIR}/engines-faults")
  # The openssl program cannot load a sanitizer build's engine.
  if(QLX_SANITIZE)
    target_compile_definitions(${target} PRIVATE QLX_TEST_SANITIZED=1)
  endif()
endforeach()
