# qlx_module_object(NAME <name> OBJECT_LIBS <qlx_obj_...>...
#                   [FILES <source file stem>...]
#                   [SUPPORT <object file or generator expression>...])
#
# Links <name>.o in the build folder: one relocatable object (ld -r) made of
# exactly the object files libqlx.so is built from for the module's folders
# (OBJECT_LIBS), so the module holds the same code as the library. FILES
# narrows the first of them to its named sources (a folder holding several
# modules' files, as lib/zor does): "zor_ukey" takes zor_ukey.cpp.o; the
# further OBJECT_LIBS (subfolders of the module's own) come whole.
#
# A module object of the lower layers must link into a program on its own,
# with libcrypto and the C library only; one whose code stands on the PSP
# layer (the key-management modules) is linked with libqlx.so too, and stays
# undefined on the library's exported names it calls. What the module's code calls outside its folders (the
# log site, the front end's context switch) comes from the library's own
# objects named in SUPPORT; what would drag in the platform seam or the
# shared statistics areas comes from modsupport/ (plain-machine CPU probe,
# syslog, statistics off). Every name defined by a SUPPORT object or by
# modsupport/ is made local to the module object afterwards, so a program
# can link several module objects, or a module object and libqlx.so,
# without duplicate or interposed symbols.
#
# The module's own folders are compiled without exceptions, and their code
# must not call into the C++ run-time library: a C program links the module
# with the C compiler (tests/link checks it).
#
# The custom target <name> builds it (part of ALL); the target depends on
# the object libraries, so parallel builds with any generator wait for the
# objects before linking them.

if(NOT TARGET qlx_modsupport)
  add_library(qlx_modsupport OBJECT ${PROJECT_SOURCE_DIR}/modsupport/module_support.cpp)
  target_compile_options(qlx_modsupport PRIVATE -fvisibility=hidden -fno-exceptions)
endif()

function(qlx_module_object)
  cmake_parse_arguments(M "" "NAME" "OBJECT_LIBS;FILES;SUPPORT" ${ARGN})
  set(out ${PROJECT_BINARY_DIR}/${M_NAME}.o)
  set(objs "")
  list(JOIN M_FILES "|" stems)
  list(GET M_OBJECT_LIBS 0 first)
  foreach(l IN LISTS M_OBJECT_LIBS)
    if(M_FILES AND l STREQUAL first)
      list(APPEND objs "$<FILTER:$<TARGET_OBJECTS:${l}>,INCLUDE,/(${stems})[.](c|cpp|S)[.]o$>")
    else()
      list(APPEND objs "$<TARGET_OBJECTS:${l}>")
    endif()
    # No exception tables: they would tie the module to the C++ run-time
    # library (its personality routine). Nothing here throws or catches.
    target_compile_options(${l} PRIVATE -fno-exceptions)
  endforeach()
  set(local ${M_SUPPORT} "$<TARGET_OBJECTS:qlx_modsupport>")
  # The object libraries the SUPPORT expressions name are dependencies of
  # the target too: with Makefiles, a file-level dependency on another
  # target's objects has no rule here, and the link must wait for them.
  set(support_libs "")
  foreach(s IN LISTS M_SUPPORT)
    string(REGEX MATCHALL "TARGET_OBJECTS:[A-Za-z0-9_]+" refs "${s}")
    foreach(r IN LISTS refs)
      string(REPLACE "TARGET_OBJECTS:" "" r "${r}")
      list(APPEND support_libs ${r})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES support_libs)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND}
            "-DLD=${CMAKE_LINKER}" "-DNM=${CMAKE_NM}" "-DOBJCOPY=${CMAKE_OBJCOPY}" "-DOUT=${out}"
            "-DOBJS=$<JOIN:${objs},|>" "-DLOCAL=$<JOIN:${local},|>"
            -P ${PROJECT_SOURCE_DIR}/cmake/QlxModuleLink.cmake
    DEPENDS ${objs} ${local} ${M_OBJECT_LIBS} ${support_libs} qlx_modsupport
            ${PROJECT_SOURCE_DIR}/cmake/QlxModuleLink.cmake
    COMMENT "Linking ${M_NAME}.o"
    VERBATIM)
  add_custom_target(${M_NAME} ALL DEPENDS ${out})
  add_dependencies(${M_NAME} ${M_OBJECT_LIBS} ${support_libs} qlx_modsupport)
  set_property(GLOBAL APPEND PROPERTY QLX_MODULE_OBJECTS ${out})
  set_property(GLOBAL APPEND PROPERTY QLX_MODULE_TARGETS ${M_NAME})
endfunction()
