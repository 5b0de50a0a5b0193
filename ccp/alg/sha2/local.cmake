# ccp_sha2_mod.o: the co-processor SHA-2 driver as one relocatable object,
# linked with `ld -r` from exactly the objects libqlx.so is built from (see
# cmake/QlxModuleObject.cmake), with the log site and the DMA copy routines
# local to the module. The co-processor core it drives (queues, actions
# tables, waits, pools) stays undefined: the module is linked into a
# program together with libqlx.so, which exports the core
# (cc app.o ccp_sha2_mod.o -lqlx -lcrypto).
qlx_module_object(NAME ccp_sha2_mod OBJECT_LIBS qlx_obj_ccp_alg_sha2
  SUPPORT "$<FILTER:$<TARGET_OBJECTS:qlx_obj_foundation>,INCLUDE,/log[.]cpp[.]o$>"
          "$<TARGET_OBJECTS:qlx_obj_foundation_dma_copy>")
