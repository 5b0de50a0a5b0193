# ccp_sm2_mod.o: the co-processor SM2 driver (context, sign, verify,
# encryption, decryption, raw operations, key pair and the batched calls)
# as one relocatable object, linked with `ld -r` from exactly the objects
# libqlx.so is built from (see cmake/QlxModuleObject.cmake). The batch
# engine and the log site come along, local to the module (the SM3 batches
# carry their own copy the same way), and so do the DMA copy routines and
# the software SM3 rows its key derivation and C3 hash run on (the code of
# avx_sm3_mod.o, with the front end's context switch). The co-processor
# core stays undefined: the module is linked into a program together with
# libqlx.so, which exports it (cc app.o ccp_sm2_mod.o -lqlx -lcrypto).
qlx_module_object(NAME ccp_sm2_mod OBJECT_LIBS qlx_obj_ccp_alg_sm2
  SUPPORT "$<FILTER:$<TARGET_OBJECTS:qlx_obj_foundation>,INCLUDE,/log[.]cpp[.]o$>"
          "$<TARGET_OBJECTS:qlx_obj_ccp_batch>" "$<TARGET_OBJECTS:qlx_obj_foundation_dma_copy>"
          "$<TARGET_OBJECTS:qlx_obj_soft_sm3>"
          "$<FILTER:$<TARGET_OBJECTS:qlx_obj_frontend_sm3>,INCLUDE,/sm3_switch[.]cpp[.]o$>")
