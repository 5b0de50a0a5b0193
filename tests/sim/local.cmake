# Tests that start a simulated machine need the server built first.
if(TARGET qlxsim)
  add_dependencies(qlx_testsupport qlxsim)
endif()
# The import-and-crypt and KDF tests read the records on their way to the
# batch calls.
if(TARGET test_sim_sdf_import_crypt)
  target_link_options(test_sim_sdf_import_crypt PRIVATE -Wl,--wrap=zor_sym_crypt_with_enckey_batch)
endif()
if(TARGET test_sim_sdf_kdf_crypt)
  target_link_options(test_sim_sdf_kdf_crypt PRIVATE -Wl,--wrap=zor_sym_crypt_with_kdf_batch
                      -Wl,--wrap=zor_hmac_with_kdf_batch)
endif()
