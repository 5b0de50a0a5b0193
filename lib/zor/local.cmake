# The key-management module objects: each an `ld -r` link of its own files
# of this folder (see cmake/QlxModuleObject.cmake), from exactly the objects
# libqlx.so is built from. They stand on the PSP layer, so each is linked
# into a program together with libqlx.so (and libcrypto), and stays
# undefined on the library's exported names it calls: the PSP transport,
# heaps and configuration, the frame's C helpers, the other modules'
# functions. The command frame's C++ half, which the library does not
# export (the command object, sizing, the send step, the batch splitter),
# comes along with the log site, the DMA copy routines and the PSP debug
# line, all local to the module. tests/link keeps each one's undefined
# names.
set(qlx_zor_mod_support
    "$<FILTER:$<TARGET_OBJECTS:qlx_obj_lib_zor>,INCLUDE,/(zor_cmd|frame_size)[.]cpp[.]o$>"
    "$<FILTER:$<TARGET_OBJECTS:qlx_obj_psp>,INCLUDE,/psp_dbg[.]cpp[.]o$>"
    "$<FILTER:$<TARGET_OBJECTS:qlx_obj_foundation>,INCLUDE,/log[.]cpp[.]o$>"
    "$<TARGET_OBJECTS:qlx_obj_foundation_dma_copy>")
# The batch families add the direct form, the send step and the splitter.
set(qlx_zor_batch_support ${qlx_zor_mod_support}
    "$<FILTER:$<TARGET_OBJECTS:qlx_obj_lib_zor>,INCLUDE,/(frame_direct|batch_split)[.]cpp[.]o$>")

# zor_key_mod.o: key generation, refresh and usage, key and device
# information with the key-buffer announcement, clearing and conversion.
qlx_module_object(NAME zor_key_mod OBJECT_LIBS qlx_obj_lib_zor
  FILES zor_key_gen zor_dev_info zor_clear zor_convert
  SUPPORT ${qlx_zor_batch_support})
# ukey_mod.o: the USB-key commands.
qlx_module_object(NAME ukey_mod OBJECT_LIBS qlx_obj_lib_zor FILES zor_ukey
  SUPPORT ${qlx_zor_mod_support})
# zor_asym_mod.o: the public-key batches: key generation, import, export
# and destruction, SM2 sign, verify, encrypt, decrypt and point
# multiplication, RSA, Aigis, SM2 key agreement, and the library-side
# helper batches (SM2 key pairs, encryption and verification, SM3).
qlx_module_object(NAME zor_asym_mod OBJECT_LIBS qlx_obj_lib_zor
  FILES zor_asym_keygen zor_sym_keygen zor_key_import zor_key_export zor_destroy zor_sm2_sign zor_sm2_verify
        zor_sm2_encrypt zor_sm2_decrypt zor_sm2_lp zor_rsa zor_aigis zor_agree zor_helper_args zor_nc ccp_sm3_batch
  SUPPORT ${qlx_zor_batch_support})
# zor_symstream_mod.o: symmetric crypt with a derived or a wrapped key, the
# digital envelopes, streaming symmetric crypt, and the length, padding
# and staging rules they share.
qlx_module_object(NAME zor_symstream_mod OBJECT_LIBS qlx_obj_lib_zor
  FILES zor_sym_stream zor_sym_keyed zor_sym_helpers sym_stage
  SUPPORT ${qlx_zor_batch_support})
# zor_hmac_mod.o: the one-shot, HMAC-with-KDF and streaming HMAC batches.
qlx_module_object(NAME zor_hmac_mod OBJECT_LIBS qlx_obj_lib_zor
  FILES zor_hmac zor_hmac_plan zor_hmac_stream
  SUPPORT ${qlx_zor_batch_support})
# zor_backup_mod.o: the root-key image file (saved after the commands that
# change internal keys, handed back at bring-up), key images and backup and
# restore; its file goes through the library's seam and locks.
qlx_module_object(NAME zor_backup_mod OBJECT_LIBS qlx_obj_lib_zor
  FILES rootkey_image key_image key_backup
  SUPPORT ${qlx_zor_mod_support})
