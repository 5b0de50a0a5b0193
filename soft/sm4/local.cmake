# avx_sm4_mod.o: the software SM4 code (vector kernels, single-stream and
# multi-key modes, the instruction modes and tweak routines, key schedule,
# front end and bursts) with the GHASH it shares with SM4-GCM, as one
# relocatable object linked with `ld -r` from exactly the objects libqlx.so
# is built from.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/avx_sm4_mod.o
  COMMAND ${CMAKE_LINKER} -r -o ${CMAKE_BINARY_DIR}/avx_sm4_mod.o $<TARGET_OBJECTS:qlx_obj_soft_sm4>
          $<TARGET_OBJECTS:qlx_obj_soft_ghash>
  DEPENDS $<TARGET_OBJECTS:qlx_obj_soft_sm4> $<TARGET_OBJECTS:qlx_obj_soft_ghash>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking avx_sm4_mod.o")
add_custom_target(avx_sm4_mod ALL DEPENDS ${CMAKE_BINARY_DIR}/avx_sm4_mod.o)
