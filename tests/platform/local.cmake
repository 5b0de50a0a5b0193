# The instruction-check test loads the simulated machine's emulator.
if(TARGET test_platform_insn_probe AND TARGET qlxemu)
  add_dependencies(test_platform_insn_probe qlxemu)
endif()
