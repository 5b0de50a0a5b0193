# Install rules (GNUInstallDirs): everything the project ships.
#   lib/libqlx.so.<version>, its soname link libqlx.so.<major>, libqlx.so
#   include/qlx/*.h                  the public headers
#   sbin/qlxd                        the device-broker daemon
#   lib/qlx/<module>.o               the relocatable module objects
#   lib/pkgconfig/qlx.pc             pkg-config: -I<include>/qlx -lqlx
#   lib/cmake/qlx/                   find_package(qlx): target qlx::qlx
include(CMakePackageConfigHelpers)

set(QLX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qlx)

# The library alone: cmake --install --component qlx_library.
install(TARGETS qlx EXPORT qlxTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT qlx_library)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qlx
        FILES_MATCHING PATTERN "*.h")
if(TARGET qlxd)
  install(TARGETS qlxd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
get_property(qlx_module_objects GLOBAL PROPERTY QLX_MODULE_OBJECTS)
install(FILES ${qlx_module_objects} DESTINATION ${CMAKE_INSTALL_LIBDIR}/qlx)

install(EXPORT qlxTargets NAMESPACE qlx:: DESTINATION ${QLX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qlxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qlxConfig.cmake INSTALL_DESTINATION ${QLX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qlxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qlxConfig.cmake ${PROJECT_BINARY_DIR}/qlxConfigVersion.cmake
        DESTINATION ${QLX_CMAKE_DIR})

# qlx.pc finds its prefix from its own place (${pcfiledir}), so an install
# with "cmake --install --prefix DIR" is right wherever DIR is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QLX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QLX_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QLX_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH up /base/${CMAKE_INSTALL_LIBDIR}/pkgconfig /base)
  set(QLX_PC_PREFIX "\${pcfiledir}/${up}")
  set(QLX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QLX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qlx.pc.in ${PROJECT_BINARY_DIR}/qlx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qlx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
