# sdf_pqc_mod.o: the Aigis-2 signature calls as one relocatable object,
# linked with `ld -r` from exactly the objects libqlx.so is built from (see
# cmake/QlxModuleObject.cmake). Like sdf_identity_mod it is linked into a
# program together with libqlx.so, whose exported calls (sessions,
# authorisation codes, internal key generation, the Aigis batches and
# front end, the log site) it uses; the SDF trace words and the vendor
# entry points' session check and batch result come along, local to the
# module.
if(NOT TARGET qlx_modsupport_sdf_trace)
  add_library(qlx_modsupport_sdf_trace OBJECT ${PROJECT_SOURCE_DIR}/modsupport/sdf_trace_support.cpp)
  target_compile_options(qlx_modsupport_sdf_trace PRIVATE -fvisibility=hidden -fno-exceptions)
endif()
qlx_module_object(NAME sdf_pqc_mod OBJECT_LIBS qlx_obj_sdf_pqc
  SUPPORT "$<TARGET_OBJECTS:qlx_modsupport_sdf_trace>"
          "$<FILTER:$<TARGET_OBJECTS:qlx_obj_sdf_identity>,INCLUDE,/sdf_vendor_common[.]cpp[.]o$>")
