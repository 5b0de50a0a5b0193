# The emulated-instruction tests dlopen libqlxemu.so from the build tree.
foreach(t test_soft_sm3_sm3_emu test_soft_sm3_sm3_frontend)
  if(TARGET ${t} AND TARGET qlxemu)
    add_dependencies(${t} qlxemu)
  endif()
endforeach()
# The module-object check reads avx_sm3_mod.o from the build tree.
if(TARGET test_soft_sm3_sm3_lanes AND TARGET avx_sm3_mod)
  add_dependencies(test_soft_sm3_sm3_lanes avx_sm3_mod)
endif()
