# sdf_identity_mod.o: the virtual key-manager wrappers, the personal
# information and ruvo codes and the identity calls as one relocatable
# object, linked with `ld -r` from exactly the objects libqlx.so is built
# from (see cmake/QlxModuleObject.cmake). Unlike the software modules it is
# linked into a program together with libqlx.so, whose exported calls
# (sessions, authorisation codes, the key-management batches, the log
# site) it uses; only the SDF trace words come along, local to the module
# (modsupport/sdf_trace_support.cpp).
if(NOT TARGET qlx_modsupport_sdf_trace)
  add_library(qlx_modsupport_sdf_trace OBJECT ${PROJECT_SOURCE_DIR}/modsupport/sdf_trace_support.cpp)
  target_compile_options(qlx_modsupport_sdf_trace PRIVATE -fvisibility=hidden -fno-exceptions)
endif()
qlx_module_object(NAME sdf_identity_mod OBJECT_LIBS qlx_obj_sdf_identity
  SUPPORT "$<TARGET_OBJECTS:qlx_modsupport_sdf_trace>")
