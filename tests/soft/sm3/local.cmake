# The emulated-instruction tests dlopen libqlxemu.so from the build tree.
foreach(t test_soft_sm3_sm3_emu test_soft_sm3_sm3_frontend)
  if(TARGET ${t} AND TARGET qlxemu)
    add_dependencies(${t} qlxemu)
  endif()
endforeach()
