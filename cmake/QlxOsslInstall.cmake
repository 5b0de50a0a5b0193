# Where our OpenSSL modules (the provider and the engine, both qlx.so) are
# installed, and how an installed module finds libqlx.so.
#
# qlx_libcrypto_dir(<out> <pkg-config variable> <fallback>): the default
# install directory of a module: libcrypto's directory of that kind
# ("modulesdir", "enginesdir") taken relative to libcrypto's libdir and
# placed under the library directory of the install prefix. An install
# with libcrypto's own prefix (/usr) lands in libcrypto's directory
# itself; an install into any other prefix keeps the module inside that
# prefix (<prefix>/lib/ossl-modules, <prefix>/lib/engines-3), where the
# openssl program finds it through OPENSSL_MODULES / -provider-path,
# OPENSSL_ENGINES, or the configuration file installed beside it
# (share/qlx/openssl-qlx.cnf, see modules/CMakeLists.txt). <fallback> is
# the relative directory used when pkg-config does not say.
#
# qlx_ossl_module_install(TARGET <target> DIR <dir> [COMPONENT <c>]):
# installs a module into <dir> and gives it the RUNPATH that finds the
# installed libqlx.so:
#   <dir> relative (inside the prefix, the default): "$ORIGIN/<dir to the
#     library directory>", right for whatever prefix the install is given
#     ("cmake --install --prefix P" keeps everything under P);
#   <dir> absolute (set explicitly, e.g. libcrypto's own module directory):
#     the full library directory of the configured prefix. An install with
#     another --prefix then warns: that module would look for libqlx.so in
#     the configured prefix, not in the one installed to.
find_package(PkgConfig QUIET)

function(qlx_libcrypto_dir out pcvar fallback)
  set(dir "${fallback}")
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(kind_dir libcrypto ${pcvar})
    pkg_get_variable(lib_dir libcrypto libdir)
    if(kind_dir AND lib_dir)
      file(RELATIVE_PATH rel ${lib_dir} ${kind_dir})
      if(rel MATCHES "^\\.\\.")
        set(dir "${kind_dir}")  # not below libcrypto's libdir: its own place
      else()
        set(dir "${CMAKE_INSTALL_LIBDIR}/${rel}")
      endif()
    endif()
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

function(qlx_ossl_module_install)
  cmake_parse_arguments(M "" "TARGET;DIR;COMPONENT" "" ${ARGN})
  set(comp "")
  if(M_COMPONENT)
    set(comp COMPONENT ${M_COMPONENT})
  endif()
  if(IS_ABSOLUTE "${M_DIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(rpath "${CMAKE_INSTALL_FULL_LIBDIR}")
    install(CODE "if(NOT \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
  message(WARNING \"${M_TARGET} goes to ${M_DIR} and looks for libqlx.so in ${CMAKE_INSTALL_FULL_LIBDIR}, \"
                  \"not in the prefix \${CMAKE_INSTALL_PREFIX}: configure with that prefix, or with a relative module directory\")
endif()" ${comp})
  else()
    file(RELATIVE_PATH to_lib /base/${M_DIR} /base/${CMAKE_INSTALL_LIBDIR})
    set(rpath "$ORIGIN/${to_lib}")
  endif()
  set_target_properties(${M_TARGET} PROPERTIES INSTALL_RPATH "${rpath}")
  install(TARGETS ${M_TARGET} LIBRARY DESTINATION ${M_DIR} ${comp})
endfunction()
