# The fault library the verification programs' tests preload (a wrong
# module's answers for the SM2 and P-256 verifiers and the engine's random
# bytes; see fault_preload.cpp). Test-only, never installed.
add_library(qlx_fault_preload MODULE ${CMAKE_CURRENT_LIST_DIR}/fault_preload.cpp)
target_link_libraries(qlx_fault_preload PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(qlx_fault_preload PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
