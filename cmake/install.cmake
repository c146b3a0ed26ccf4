# Install rules, the exported CMake package (find_package(Lantern)) and lantern.pc.
include(CMakePackageConfigHelpers)

set(LANTERN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Lantern)

install(TARGETS lantern EXPORT LanternTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/platform/lantern.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(lantern_tools lantern-asm)
if(LANTERN_TOOLS)
  list(APPEND lantern_tools lantern-dis lantern-run)
endif()
install(TARGETS ${lantern_tools} EXPORT LanternTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT LanternTargets NAMESPACE Lantern:: DESTINATION ${LANTERN_CMAKE_DIR})

# The package files: what the library needs found, read by LanternConfig.cmake.
if(BUILD_SHARED_LIBS)
  set(LANTERN_PACKAGE_SHARED ON)
else()
  set(LANTERN_PACKAGE_SHARED OFF)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/LanternConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/LanternConfig.cmake
                              INSTALL_DESTINATION ${LANTERN_CMAKE_DIR})
# Before 1.0 a minor version may break programs: 0.2 accepts 0.2.x only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/LanternConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/LanternConfig.cmake
              ${PROJECT_BINARY_DIR}/package/LanternConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/LanternShader.cmake
        DESTINATION ${LANTERN_CMAKE_DIR})

# pkg-config: a static liblantern needs its dependencies on every link line, a
# shared one only when linking statically (Requires.private, Libs.private).
set(pc_modules "sdl2 libpng freetype2 fontconfig libjpeg")
if(LANTERN_LINK_X11)
  string(APPEND pc_modules " x11")
endif()
set(pc_system_libs "-lstdc++ -lm -pthread")
if(LANTERN_NATIVE_CODE)
  # asmjit has no pkg-config module; Debian ships it as a static library only.
  set(pc_system_libs "-lasmjit -lrt ${pc_system_libs}")
endif()
if(BUILD_SHARED_LIBS)
  set(PC_REQUIRES "")
  set(PC_REQUIRES_PRIVATE "${pc_modules}")
  set(PC_LIBS_EXTRA "")
  set(PC_LIBS_PRIVATE "${pc_system_libs}")
else()
  set(PC_REQUIRES "${pc_modules}")
  set(PC_REQUIRES_PRIVATE "")
  set(PC_LIBS_EXTRA " ${pc_system_libs}")
  set(PC_LIBS_PRIVATE "")
endif()
file(RELATIVE_PATH PC_PREFIX_FROM_PCFILEDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCFILEDIR "${PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/lantern.pc.in ${PROJECT_BINARY_DIR}/package/lantern.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/lantern.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/docs/getting-started.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
