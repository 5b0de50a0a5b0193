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
                             QLX_TEST_CMAKE="${CMAKE_COMMAND}")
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
