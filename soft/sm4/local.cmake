# The one-stream AES-NI SM4 with AVX-512VL: only the instruction sets its
# probe (cpu_has_aesni_avx512vl) checks, not the whole *_avx512 set (GFNI,
# VAES and VPCLMULQDQ are absent on processors it serves).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/sm4_single_avx512vl.cpp PROPERTIES COMPILE_OPTIONS
                            "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-maes")
# avx_sm4_mod.o: the software SM4 code (vector kernels, single-stream and
# multi-key modes, the instruction modes and tweak routines, key schedule,
# front end and bursts) with the GHASH it shares with SM4-GCM, as one
# relocatable object linked with `ld -r` from exactly the objects libqlx.so
# is built from. The log site, the front end's context switch and the mode
# ids come along (local to the module; the balanced front end beside them
# in frontend/sm4 does not); see cmake/QlxModuleObject.cmake.
qlx_module_object(NAME avx_sm4_mod OBJECT_LIBS qlx_obj_soft_sm4 qlx_obj_soft_ghash
  SUPPORT "$<FILTER:$<TARGET_OBJECTS:qlx_obj_foundation>,INCLUDE,/log[.]cpp[.]o$>"
          "$<FILTER:$<TARGET_OBJECTS:qlx_obj_frontend_sm4>,INCLUDE,/sm4_(switch|alg_type)[.]cpp[.]o$>")
