# avx_sm3_mod.o: the software SM3 code (multi-lane kernels and operations,
# the single-stream rows, front end and bursts) as one relocatable object,
# linked with `ld -r` from exactly the objects libqlx.so is built from.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/avx_sm3_mod.o
  COMMAND ${CMAKE_LINKER} -r -o ${CMAKE_BINARY_DIR}/avx_sm3_mod.o $<TARGET_OBJECTS:qlx_obj_soft_sm3>
  DEPENDS $<TARGET_OBJECTS:qlx_obj_soft_sm3>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking avx_sm3_mod.o")
add_custom_target(avx_sm3_mod ALL DEPENDS ${CMAKE_BINARY_DIR}/avx_sm3_mod.o)
