# qlx_apply_exports(<target> <exports file>): makes the shared library
# <target> export exactly the names of the exports file (see
# cmake/libqlx.exports for its format) and bind its own references inside
# itself.
#
# Two linker inputs are generated from the file:
#   - a version script: "global:" every name, "local: *";
#   - a dynamic list of the names marked "writable". With a dynamic list,
#     the linker binds every exported name that is not on it to the
#     library's own definition (functions and read-only data, like
#     -Bsymbolic for them) and leaves the listed variables interposable, so
#     an application's copy relocation of such a variable stays the one copy
#     both sides use.
function(qlx_apply_exports target file)
  file(STRINGS ${file} lines REGEX "^[A-Za-z_]")
  set(globals "")
  set(writable "")
  foreach(l IN LISTS lines)
    if(l MATCHES "^([A-Za-z_][A-Za-z0-9_]*)( +writable)? *$")
      string(APPEND globals "    ${CMAKE_MATCH_1};\n")
      if(CMAKE_MATCH_2)
        string(APPEND writable "  ${CMAKE_MATCH_1};\n")
      endif()
    else()
      message(FATAL_ERROR "${file}: cannot read the line \"${l}\"")
    endif()
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_exports)
  file(CONFIGURE OUTPUT ${dir}/${target}.map CONTENT "{\n  global:\n${globals}  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${dir}/${target}.dynlist CONTENT "{\n${writable}};\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${dir}/${target}.map"
                      "LINKER:--dynamic-list=${dir}/${target}.dynlist")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${dir}/${target}.map
               ${dir}/${target}.dynlist)
endfunction()
