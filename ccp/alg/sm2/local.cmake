# ccp_sm2_mod.o: the co-processor SM2 driver (context, sign, verify,
# encryption, decryption, raw operations, key pair and the batched calls)
# as one relocatable object, linked with `ld -r` from exactly the objects
# libqlx.so is built from (see cmake/QlxModuleObject.cmake). The batch
# engine and the log site come along, local to the module (the SM3 batches
# carry their own copy the same way). The co-processor core and the
# software SM3 row it drives stay undefined: the module is linked into a
# program together with them.
qlx_module_object(NAME ccp_sm2_mod OBJECT_LIBS qlx_obj_ccp_alg_sm2
  SUPPORT "$<FILTER:$<TARGET_OBJECTS:qlx_obj_foundation>,INCLUDE,/log[.]cpp[.]o$>"
          "$<TARGET_OBJECTS:qlx_obj_ccp_batch>")
