# Linking and binding checks against the built artefacts:
# - test_link_exports reads libqlx.so (exports and binding, see its file);
# - link_interpose: a C program linked with libqlx.so that defines
#   challenge, Table and mem_init itself, and still signs and verifies
#   (two key-management module objects linked in beside the library);
# - link_module_sm3, link_module_sm4, link_module_both: C programs linked
#   with avx_sm3_mod.o and/or avx_sm4_mod.o and libcrypto only.
if(TARGET test_link_exports)
  add_dependencies(test_link_exports qlx)
  # The declaration check preprocesses the library's headers with the
  # compiler that built it.
  target_compile_definitions(test_link_exports PRIVATE QLX_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
                             QLX_HEADER_DIRS="$<JOIN:${QLX_LIB_DIRS};include,:>")
endif()

add_executable(link_interpose ${CMAKE_CURRENT_LIST_DIR}/interpose_app.c
               ${CMAKE_CURRENT_LIST_DIR}/interpose_defs.c)
target_link_libraries(link_interpose PRIVATE qlx OpenSSL::Crypto)
set_target_properties(link_interpose PROPERTIES ENABLE_EXPORTS ON C_STANDARD 99)
add_test(NAME link_interpose COMMAND link_interpose)
set_tests_properties(link_interpose PROPERTIES LABELS unit TIMEOUT 300)
# Two key-management module objects go into the same program, their
# symbols exported with the application's: they link beside libqlx.so
# without a duplicate definition, and the library keeps its own functions
# (test_link_zor_modules runs commands through them). Not in the TSan build
# (see below).
if(NOT QLX_SANITIZE STREQUAL "tsan")
  set(qlx_interpose_mods ${PROJECT_BINARY_DIR}/zor_key_mod.o ${PROJECT_BINARY_DIR}/ukey_mod.o)
  set_source_files_properties(${qlx_interpose_mods} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  target_sources(link_interpose PRIVATE ${qlx_interpose_mods})
  add_dependencies(link_interpose zor_key_mod ukey_mod)
endif()

# A TSan build instruments the module objects with unwinding that needs the
# C++ run-time's personality routine, so the libcrypto-only link is checked
# in the plain and ASan builds only.
set(qlx_module_link_checks sm3 sm4 both)
if(QLX_SANITIZE STREQUAL "tsan")
  set(qlx_module_link_checks)
endif()
foreach(m IN LISTS qlx_module_link_checks)
  set(defs)
  set(objs)
  if(m STREQUAL "sm3" OR m STREQUAL "both")
    list(APPEND defs QLX_TEST_SM3)
    list(APPEND objs ${PROJECT_BINARY_DIR}/avx_sm3_mod.o)
  endif()
  if(m STREQUAL "sm4" OR m STREQUAL "both")
    list(APPEND defs QLX_TEST_SM4)
    list(APPEND objs ${PROJECT_BINARY_DIR}/avx_sm4_mod.o)
  endif()
  set_source_files_properties(${objs} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  add_executable(link_module_${m} ${CMAKE_CURRENT_LIST_DIR}/module_app.c ${objs})
  target_compile_definitions(link_module_${m} PRIVATE ${defs})
  target_include_directories(link_module_${m} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  # libcrypto only: the C compiler driver links, no libqlx, no libstdc++.
  target_link_libraries(link_module_${m} PRIVATE OpenSSL::Crypto)
  set_target_properties(link_module_${m} PROPERTIES LINKER_LANGUAGE C C_STANDARD 99)
  add_dependencies(link_module_${m} avx_sm3_mod avx_sm4_mod)
  add_test(NAME link_module_${m} COMMAND link_module_${m})
  set_tests_properties(link_module_${m} PROPERTIES LABELS unit TIMEOUT 300)
endforeach()

# link_dma_copy: the DMA copy routine with the log site and the module
# support objects, linked by the C compiler driver (libcrypto only): what a
# driver module object adds to its SUPPORT objects
# ("$<TARGET_OBJECTS:qlx_obj_foundation_dma_copy>") must link this way.
if(NOT QLX_SANITIZE STREQUAL "tsan")
  add_executable(link_dma_copy ${CMAKE_CURRENT_LIST_DIR}/dma_copy_app.c
                 $<TARGET_OBJECTS:qlx_obj_foundation_dma_copy>
                 "$<FILTER:$<TARGET_OBJECTS:qlx_obj_foundation>,INCLUDE,/log[.]cpp[.]o$>"
                 $<TARGET_OBJECTS:qlx_modsupport>)
  target_include_directories(link_dma_copy PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(link_dma_copy PRIVATE OpenSSL::Crypto)
  set_target_properties(link_dma_copy PROPERTIES LINKER_LANGUAGE C C_STANDARD 99)
  add_test(NAME link_dma_copy COMMAND link_dma_copy)
  set_tests_properties(link_dma_copy PROPERTIES LABELS unit TIMEOUT 300)
endif()

# link_sdf_client: a GM/T 0018 client in C99 with qlx_sdf.h alone (only the
# public include directory), linked with libqlx; it runs with a fresh
# simulated-machine root to show that loading the library creates no
# shared SDF object.
add_executable(link_sdf_client ${CMAKE_CURRENT_LIST_DIR}/sdf_client_app.c)
target_include_directories(link_sdf_client PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(link_sdf_client PRIVATE qlx)
set_target_properties(link_sdf_client PROPERTIES LINKER_LANGUAGE C C_STANDARD 99 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
set(qlx_sdf_client_root ${CMAKE_CURRENT_BINARY_DIR}/sdf_client_root)
file(MAKE_DIRECTORY ${qlx_sdf_client_root}/dev/shm)
add_test(NAME link_sdf_client COMMAND link_sdf_client)
set_tests_properties(link_sdf_client PROPERTIES LABELS unit TIMEOUT 300
                     ENVIRONMENT "QLX_SIM_ROOT=${qlx_sdf_client_root}")

# link_new_user: what a new user's C99 program (README and public headers
# only) expects of the library: its own globals named num_nodes and
# distance kept, the policy read from the configuration file, SM4-GCM
# misuse refused, SM2 signing into a short buffer refused, quiet expected
# failures, and nothing left in dev/shm by a failed co-processor start-up.
# Standard error goes to a file the program measures.
add_executable(link_new_user ${CMAKE_CURRENT_LIST_DIR}/new_user_app.c)
target_include_directories(link_new_user PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(link_new_user PRIVATE qlx)
set_target_properties(link_new_user PROPERTIES LINKER_LANGUAGE C C_STANDARD 99 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
add_test(NAME link_new_user
         COMMAND sh -c "root=$(mktemp -d \"\${QLX_TEST_SHM_DIR:-/dev/shm}/qlx-new-user.XXXXXX\") && mkdir -p \"$root/etc\" \"$root/dev/shm\" && QLX_SIM_ROOT=\"$root\" \"$1\" 2>\"$root.err\"; rc=$?; cat \"$root.err\" >&2; rm -rf \"$root\" \"$root.err\"; exit $rc"
                 sh $<TARGET_FILE:link_new_user>)
set_tests_properties(link_new_user PROPERTIES LABELS unit TIMEOUT 300)

# qlx_sdf_client(NAME SOURCE TEST MACRO): link_NAME, a C99 GM/T 0018 client
# program built from SOURCE with qlx_sdf.h and libqlx.so alone, and the
# test program TEST that runs it, told its path in MACRO.
function(qlx_sdf_client name src test macro)
  add_executable(link_${name} ${PROJECT_SOURCE_DIR}/tests/link/${src})
  target_include_directories(link_${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(link_${name} PRIVATE qlx)
  set_target_properties(link_${name} PROPERTIES LINKER_LANGUAGE C C_STANDARD 99 C_STANDARD_REQUIRED ON
                        C_EXTENSIONS OFF)
  if(TARGET ${test})
    add_dependencies(${test} link_${name} qlxsim)
    target_compile_definitions(${test} PRIVATE ${macro}="$<TARGET_FILE:link_${name}>")
  endif()
endfunction()

# link_sdf_open: a C99 GM/T 0018 client (qlx_sdf.h alone) that opens a
# device and a session; test_link_sdf_open_mp runs it in 4 processes at
# once on one simulated machine.
qlx_sdf_client(sdf_open sdf_open_app.c test_link_sdf_open_mp QLX_SDF_OPEN_APP)

# link_sdf_rights: the access-right, device-service and key-pair client of
# test_link_sdf_rights_mp (C99, run in two processes at once).
qlx_sdf_client(sdf_rights sdf_rights_app.c test_link_sdf_rights_mp QLX_SDF_RIGHTS_APP)

# link_sdf_identity_mod: a C99 program linked with sdf_identity_mod.o and
# libqlx.so (the module's firmware calls are the library's); the module's
# entry points run in it. test_link_sdf_identity_mod runs it on a
# simulated machine and checks its output with OpenSSL.
set_source_files_properties(${PROJECT_BINARY_DIR}/sdf_identity_mod.o PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
add_executable(link_sdf_identity_mod ${CMAKE_CURRENT_LIST_DIR}/sdf_identity_mod_app.c
               ${PROJECT_BINARY_DIR}/sdf_identity_mod.o)
target_include_directories(link_sdf_identity_mod PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(link_sdf_identity_mod PRIVATE qlx OpenSSL::Crypto ${CMAKE_DL_LIBS})
set_target_properties(link_sdf_identity_mod PROPERTIES LINKER_LANGUAGE C C_STANDARD 99 C_STANDARD_REQUIRED ON)
add_dependencies(link_sdf_identity_mod sdf_identity_mod)
if(TARGET test_link_sdf_identity_mod)
  add_dependencies(test_link_sdf_identity_mod link_sdf_identity_mod qlxsim)
  target_compile_definitions(test_link_sdf_identity_mod PRIVATE
                             QLX_SDF_IDENTITY_MOD_APP="$<TARGET_FILE:link_sdf_identity_mod>")
endif()

# link_sdf_keys: the key-pair import, export and destruction client of
# test_link_sdf_keys_mp (C99, run in two processes at once).
qlx_sdf_client(sdf_keys sdf_keys_app.c test_link_sdf_keys_mp QLX_SDF_KEYS_APP)

# qlx_module_programs(PREFIX APP TEST CHECK...): for each CHECK
# "name:module[+module]:DEF[+DEF]" a C99 program link_PREFIX_name built from
# APP with QLX_TEST_DEF defined, linked by the C compiler with the module
# objects named, libqlx.so and libcrypto ("pair" exports its symbols). TEST
# depends on them and is told their paths in QLX_<PREFIX>_MODULE_APPS
# ("name=path|..."). None under TSan (see above).
function(qlx_module_programs prefix app test)
  set(apps)
  set(deps)
  if(NOT QLX_SANITIZE STREQUAL "tsan")
    foreach(c IN LISTS ARGN)
      string(REPLACE ":" ";" c ${c})
      list(GET c 0 name)
      list(GET c 1 mods)
      list(GET c 2 defs)
      string(REPLACE "+" ";" mods ${mods})
      string(REPLACE "+" ";" defs ${defs})
      set(objs)
      foreach(m IN LISTS mods)
        list(APPEND objs ${PROJECT_BINARY_DIR}/${m}.o)
      endforeach()
      list(TRANSFORM defs PREPEND QLX_TEST_)
      set_source_files_properties(${objs} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
      set(t link_${prefix}_${name})
      add_executable(${t} ${PROJECT_SOURCE_DIR}/tests/link/${app} ${objs})
      target_compile_definitions(${t} PRIVATE ${defs})
      target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/include)
      target_link_libraries(${t} PRIVATE qlx OpenSSL::Crypto ${CMAKE_DL_LIBS})
      set_target_properties(${t} PROPERTIES LINKER_LANGUAGE C C_STANDARD 99)
      if(name STREQUAL "pair")
        set_target_properties(${t} PROPERTIES ENABLE_EXPORTS ON)
      endif()
      add_dependencies(${t} ${mods})
      list(APPEND apps "${name}=$<TARGET_FILE:${t}>")
      list(APPEND deps ${t} ${mods})
    endforeach()
  endif()
  if(TARGET ${test})
    if(deps)
      list(REMOVE_DUPLICATES deps)
      add_dependencies(${test} qlxsim ${deps})
    endif()
    string(TOUPPER ${prefix} up)
    target_compile_definitions(${test} PRIVATE QLX_${up}_MODULE_APPS="$<JOIN:${apps},|>")
  endif()
endfunction()

# The key-management module objects. link_zor_<module>: a C99 program
# (zor_module_app.c) linked by the C compiler with the module object,
# libqlx.so and libcrypto, which test_link_zor_modules runs against a
# simulated machine; link_zor_pair links two modules (HMAC and streaming
# symmetric, which both carry the command frame) with their symbols
# exported. test_link_zor_modules also compares each object's undefined
# names with the lists it keeps. The TSan build is left out as above.
qlx_module_programs(zor zor_module_app.c test_link_zor_modules
    key:zor_key_mod:ZOR_KEY backup:zor_backup_mod:ZOR_BACKUP ukey:ukey_mod:UKEY asym:zor_asym_mod:ZOR_ASYM
    symstream:zor_symstream_mod:ZOR_SYMSTREAM hmac:zor_hmac_mod:ZOR_HMAC
    pair:zor_hmac_mod+zor_symstream_mod:ZOR_HMAC+ZOR_SYMSTREAM)

# link_sdf_sm2: the SM2 and raw RSA client of test_link_sdf_sm2_mp (C99,
# standard argument lists, run in four processes at once).
qlx_sdf_client(sdf_sm2 sdf_sm2_app.c test_link_sdf_sm2_mp QLX_SDF_SM2_APP)

# link_sdf_keymgmt: the key generation, backup, restore and reset client of
# test_link_sdf_keymgmt_mp (C99, run in two processes at once).
qlx_sdf_client(sdf_keymgmt sdf_keymgmt_app.c test_link_sdf_keymgmt_mp QLX_SDF_KEYMGMT_APP)

# The SDF module objects. link_sdf_<module>: a C99 program
# (sdf_module_app.c) linked by the C compiler with the module object,
# libqlx.so and libcrypto, which test_link_sdf_modules runs against a
# simulated machine; link_sdf_pair links both modules with their symbols
# exported. test_link_sdf_modules also compares each object's undefined
# names with the lists it keeps. The TSan build is left out as above.
qlx_module_programs(sdf sdf_module_app.c test_link_sdf_modules
    device:sdf_device_mod:SDF_DEVICE key:sdf_key_mod:SDF_KEY pair:sdf_device_mod+sdf_key_mod:SDF_DEVICE+SDF_KEY)

# link_interpose_sdf: the interposition program (its own challenge, Table
# and mem_init, symbols exported) with the two SDF module objects beside
# libqlx.so: no duplicate definition at the link, and the library keeps
# its own functions and tables.
if(NOT QLX_SANITIZE STREQUAL "tsan")
  set(qlx_interpose_sdf_mods ${PROJECT_BINARY_DIR}/sdf_device_mod.o ${PROJECT_BINARY_DIR}/sdf_key_mod.o)
  set_source_files_properties(${qlx_interpose_sdf_mods} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  add_executable(link_interpose_sdf ${CMAKE_CURRENT_LIST_DIR}/interpose_app.c ${CMAKE_CURRENT_LIST_DIR}/interpose_defs.c
                 ${qlx_interpose_sdf_mods})
  target_link_libraries(link_interpose_sdf PRIVATE qlx OpenSSL::Crypto)
  set_target_properties(link_interpose_sdf PROPERTIES ENABLE_EXPORTS ON C_STANDARD 99 LINKER_LANGUAGE C)
  add_dependencies(link_interpose_sdf sdf_device_mod sdf_key_mod)
  add_test(NAME link_interpose_sdf COMMAND link_interpose_sdf)
  set_tests_properties(link_interpose_sdf PROPERTIES LABELS unit TIMEOUT 300)
endif()

# link_sdf_kekwrap: the client of test_link_sdf_kekwrap_mp using key pairs
# wrapped by a device KEK (C99, run in two processes at once).
qlx_sdf_client(sdf_kekwrap sdf_kekwrap_app.c test_link_sdf_kekwrap_mp QLX_SDF_KEKWRAP_APP)

# link_sdf_agree_sponsor, link_sdf_agree_responder: the SM2 key-agreement
# client pair of test_link_sdf_agree_mp (C99, two processes joined by pipes).
qlx_sdf_client(sdf_agree_sponsor sdf_agree_sponsor_app.c test_link_sdf_agree_mp QLX_SDF_AGREE_SPONSOR_APP)
qlx_sdf_client(sdf_agree_responder sdf_agree_responder_app.c test_link_sdf_agree_mp QLX_SDF_AGREE_RESPONDER_APP)

# link_sdf_envelope: the digital-envelope client of
# test_link_sdf_envelope_mp (one process makes an envelope for the device
# key, a second opens it).
qlx_sdf_client(sdf_envelope sdf_envelope_app.c test_link_sdf_envelope_mp QLX_SDF_ENVELOPE_APP)

# link_sdf_pqc_mod: a C99 program linked with sdf_pqc_mod.o and libqlx.so
# (the module's firmware and front-end calls are the library's);
# test_link_sdf_pqc_mod lists the object's undefined names and runs the
# program on a simulated machine. Not in the TSan build (see above).
if(NOT QLX_SANITIZE STREQUAL "tsan")
  set_source_files_properties(${PROJECT_BINARY_DIR}/sdf_pqc_mod.o PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  # With sdf_identity_mod.o beside it: two SDF module objects and the
  # library in one program, no duplicate definition.
  add_executable(link_sdf_pqc_mod ${CMAKE_CURRENT_LIST_DIR}/sdf_pqc_mod_app.c ${PROJECT_BINARY_DIR}/sdf_pqc_mod.o
                 ${PROJECT_BINARY_DIR}/sdf_identity_mod.o)
  target_include_directories(link_sdf_pqc_mod PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(link_sdf_pqc_mod PRIVATE qlx OpenSSL::Crypto ${CMAKE_DL_LIBS})
  set_target_properties(link_sdf_pqc_mod PROPERTIES LINKER_LANGUAGE C C_STANDARD 99 C_STANDARD_REQUIRED ON)
  add_dependencies(link_sdf_pqc_mod sdf_pqc_mod sdf_identity_mod)
  if(TARGET test_link_sdf_pqc_mod)
    add_dependencies(test_link_sdf_pqc_mod link_sdf_pqc_mod sdf_pqc_mod qlxsim)
    target_compile_definitions(test_link_sdf_pqc_mod PRIVATE QLX_SDF_PQC_MOD_APP="$<TARGET_FILE:link_sdf_pqc_mod>")
  endif()
elseif(TARGET test_link_sdf_pqc_mod)
  target_compile_definitions(test_link_sdf_pqc_mod PRIVATE QLX_SDF_PQC_MOD_APP="")
endif()

# link_sdf_file: the file-store and Aigis-2 client of test_link_sdf_file_mp
# (C99, run in two processes at once).
qlx_sdf_client(sdf_file sdf_file_app.c test_link_sdf_file_mp QLX_SDF_FILE_APP)

# link_ccp_modules: a C99 program linked by the C compiler with the three
# co-processor driver module objects, libqlx.so (the co-processor core)
# and libcrypto; test_link_ccp_modules runs it on a simulated machine. Not
# in the TSan build (instrumented module objects need the C++ run-time's
# unwinding).
if(NOT QLX_SANITIZE STREQUAL "tsan")
  set(qlx_ccp_mods ${PROJECT_BINARY_DIR}/ccp_sm2_mod.o ${PROJECT_BINARY_DIR}/ccp_ecc_mod.o
      ${PROJECT_BINARY_DIR}/ccp_sha2_mod.o)
  set_source_files_properties(${qlx_ccp_mods} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  add_executable(link_ccp_modules ${CMAKE_CURRENT_LIST_DIR}/ccp_modules_app.c ${qlx_ccp_mods})
  target_include_directories(link_ccp_modules PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(link_ccp_modules PRIVATE qlx OpenSSL::Crypto)
  set_target_properties(link_ccp_modules PROPERTIES LINKER_LANGUAGE C C_STANDARD 99 C_STANDARD_REQUIRED ON)
  add_dependencies(link_ccp_modules ccp_sm2_mod ccp_ecc_mod ccp_sha2_mod)
endif()
if(TARGET test_link_ccp_modules)
  if(TARGET link_ccp_modules)
    add_dependencies(test_link_ccp_modules link_ccp_modules qlxsim)
    target_compile_definitions(test_link_ccp_modules PRIVATE QLX_CCP_MODULES_APP="$<TARGET_FILE:link_ccp_modules>")
  else()
    target_compile_definitions(test_link_ccp_modules PRIVATE QLX_CCP_MODULES_APP="")
  endif()
endif()
