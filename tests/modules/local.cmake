# The provider tests load the modules the build makes (ossl-modules/qlx.so
# and the test copy); build them first.
foreach(t test_modules_prov_sw test_modules_prov_sim test_modules_prov_cli)
  if(TARGET ${t})
    add_dependencies(${t} qlx_provider qlx_provider_faults)
  endif()
endforeach()
