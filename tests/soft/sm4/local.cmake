# The emulated-instruction tests dlopen libqlxemu.so from the build tree;
# the module check reads avx_sm4_mod.o.
foreach(t test_soft_sm4_sm4_cis test_soft_sm4_sm4_kernels test_soft_sm4_sm4_module)
  if(TARGET ${t} AND TARGET qlxemu)
    add_dependencies(${t} qlxemu)
  endif()
endforeach()
if(TARGET test_soft_sm4_sm4_module AND TARGET avx_sm4_mod)
  add_dependencies(test_soft_sm4_sm4_module avx_sm4_mod)
endif()
