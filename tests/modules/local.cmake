# The provider tests load the modules the build makes (ossl-modules/qlx.so
# and the test copy); build them first.
foreach(t test_modules_prov_sw test_modules_prov_sim test_modules_prov_cli)
  if(TARGET ${t})
    add_dependencies(${t} qlx_provider qlx_provider_faults)
  endif()
endforeach()
# Where an install puts the module (a relative QLX_OSSL_MODULESDIR lies in
# the prefix), and the cmake program that installs.
if(TARGET test_modules_prov_cli)
  set(qlx_mods_install ${QLX_OSSL_MODULESDIR})
  if(NOT IS_ABSOLUTE "${qlx_mods_install}")
    set(qlx_mods_install ${CMAKE_INSTALL_PREFIX}/${qlx_mods_install})
  endif()
  target_compile_definitions(test_modules_prov_cli PRIVATE QLX_TEST_OSSL_MODULES_INSTALL_DIR="${qlx_mods_install}"
                             QLX_TEST_CMAKE="${CMAKE_COMMAND}" QLX_TEST_OSSL_MODULESDIR="${QLX_OSSL_MODULESDIR}"
                             QLX_TEST_OSSL_ENGINESDIR="${QLX_OSSL_ENGINESDIR}"
                             QLX_TEST_INSTALL_DATADIR="${CMAKE_INSTALL_DATADIR}")
  # The prefix install puts the library, the provider and the engine.
  add_dependencies(test_modules_prov_cli qlx qlx_engine)
endif()
if(TARGET test_modules_prov_cli AND QLX_SANITIZE)
  target_compile_definitions(test_modules_prov_cli PRIVATE QLX_TEST_SANITIZED=1)
endif()
foreach(t test_modules_prov_pkey_sw test_modules_prov_pkey_sim)
  if(TARGET ${t})
    add_dependencies(${t} qlx_provider qlx_provider_faults)
  endif()
endforeach()
# The modules' shared SM2 forms are built into each module, and into their
# own test.
if(TARGET test_modules_sm2_forms)
  target_sources(test_modules_sm2_forms PRIVATE ${PROJECT_SOURCE_DIR}/modules/common/sm2_forms.cpp)
endif()
# The SM2 record test runs a C program with only libcrypto (it loads the
# provider) and a preloaded shim that counts the software SM2 records the
# provider makes.
if(TARGET test_modules_prov_sm2_record)
  add_library(prov_sm2_record_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/prov_sm2_record_shim.c)
  target_include_directories(prov_sm2_record_shim PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(prov_sm2_record_shim PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(prov_sm2_record_shim PROPERTIES PREFIX "" C_STANDARD 99)
  add_executable(prov_sm2_fresh_app ${CMAKE_CURRENT_LIST_DIR}/prov_sm2_fresh_app.c)
  target_link_libraries(prov_sm2_fresh_app PRIVATE OpenSSL::Crypto ${CMAKE_DL_LIBS})
  set_target_properties(prov_sm2_fresh_app PROPERTIES LINKER_LANGUAGE C C_STANDARD 99)
  add_dependencies(test_modules_prov_sm2_record prov_sm2_record_shim prov_sm2_fresh_app qlx_provider)
  target_compile_definitions(test_modules_prov_sm2_record PRIVATE
                             QLX_TEST_SM2_RECORD_SHIM="$<TARGET_FILE:prov_sm2_record_shim>"
                             QLX_TEST_SM2_FRESH_APP="$<TARGET_FILE:prov_sm2_fresh_app>")
  if(QLX_SANITIZE)
    target_compile_definitions(test_modules_prov_sm2_record PRIVATE QLX_TEST_SANITIZED=1)
  endif()
endif()
