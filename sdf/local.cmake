# The SDF module objects: each an `ld -r` link of its own files of this
# folder (see cmake/QlxModuleObject.cmake), from exactly the objects
# libqlx.so is built from. Each is linked into a program together with
# libqlx.so (and libcrypto) and stays undefined on the library's exported
# names it calls: the PSP and key-management layers, the shared request
# ring and pool, the statistics areas, the audit log, and the registries.
#
# The registries stay in the library: the process-wide device and session
# lists, the lock-free handle sets beside them and their locks
# (sdf_registry_state.cpp) are libqlx.so's, exported, and a module's code
# reads and changes that one copy. A session opened through a module's
# SDF_OpenSession is therefore a session of the library too, usable with
# every other SDF_* function the program calls, and the other way round.
#
# What a module's code calls of the SDF layer that holds no process-wide
# state and that the library does not export (the entry-point frame and
# its handle checks, the result mapping, the timed lock, grants and key
# types, the key-handle and slot helpers, ...) comes along as support
# objects, local to the module, with the trace name (modsupport/).
# tests/link keeps each one's undefined names.
if(NOT TARGET qlx_modsupport_sdf_trace_name)
  add_library(qlx_modsupport_sdf_trace_name OBJECT ${PROJECT_SOURCE_DIR}/modsupport/sdf_trace_name_support.cpp)
  target_compile_options(qlx_modsupport_sdf_trace_name PRIVATE -fvisibility=hidden -fno-exceptions)
endif()
set(qlx_sdf_mod_support
    "$<FILTER:$<TARGET_OBJECTS:qlx_obj_sdf>,INCLUDE,/(sdf_frame|sdf_err_map|sdf_timed_lock|sdf_keys)[.]cpp[.]o$>"
    "$<TARGET_OBJECTS:qlx_modsupport_sdf_trace_name>")

# sdf_device_mod.o: device open and close with the warm-up, sessions, the
# registries' code, key handles and session-key slots, and the device
# services (information, random numbers, certificate, configuration).
qlx_module_object(NAME sdf_device_mod OBJECT_LIBS qlx_obj_sdf
  FILES sdf_device sdf_warmup sdf_session sdf_registry handle_set sdf_key_handle sdf_key_slots sdf_device_info
  SUPPORT ${qlx_sdf_mod_support}
          "$<FILTER:$<TARGET_OBJECTS:qlx_obj_sdf>,INCLUDE,/(sdf_key_read)[.]cpp[.]o$>")

# sdf_key_mod.o: the key-management calls: internal key generation and
# KEKs, key state, refresh and destruction, backup, restore and transfer
# of internal keys, factory reset and self check, key-pair import and
# export, public keys and external key pairs, and session keys by KEK or
# in the clear, session keys by public key and envelopes (sdf/envelope),
# KEK-wrapped key pairs, KEK derivation and SM2 data envelopes
# (sdf/kekwrap), each folder taken whole. Key agreement (sdf/agreement)
# stays in libqlx.so: its handle list is process-wide state, like the
# registries, and session close retires the handles there.
qlx_module_object(NAME sdf_key_mod OBJECT_LIBS qlx_obj_sdf qlx_obj_sdf_envelope qlx_obj_sdf_kekwrap
  FILES sdf_internal_keygen sdf_kek sdf_key_state sdf_key_backup sdf_internal_transfer sdf_factory_reset
        sdf_key_transfer sdf_key_read sdf_rsa_der sdf_pubkey sdf_keypair sdf_sesskey sdf_sesskey_import
        sdf_sesskey_kek
  SUPPORT ${qlx_sdf_mod_support}
          "$<FILTER:$<TARGET_OBJECTS:qlx_obj_sdf>,INCLUDE,/(sdf_key_handle|sdf_key_slots|sdf_key_cache|sdf_authcheck|sdf_authcode|sdf_sysauth)[.]cpp[.]o$>")
