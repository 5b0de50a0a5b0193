# avx_sm3_mod.o: the software SM3 code (multi-lane kernels and operations,
# the single-stream rows, front end and bursts) as one relocatable object,
# linked with `ld -r` from exactly the objects libqlx.so is built from. The
# log site and the front end's context switch come along (local to the
# module; the balanced front end beside it in frontend/sm3 does not); see
# cmake/QlxModuleObject.cmake.
qlx_module_object(NAME avx_sm3_mod OBJECT_LIBS qlx_obj_soft_sm3
  SUPPORT "$<FILTER:$<TARGET_OBJECTS:qlx_obj_foundation>,INCLUDE,/log[.]cpp[.]o$>"
          "$<FILTER:$<TARGET_OBJECTS:qlx_obj_frontend_sm3>,INCLUDE,/sm3_switch[.]cpp[.]o$>")
