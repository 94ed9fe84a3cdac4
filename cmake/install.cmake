# The kit as an SDK: what `cmake --install` puts under the prefix, the CMake
# package and pkg-config files that describe it, and the .deb of the same.
#
#   include/socklib/     socket.h, data.h, api.h and the machine's program
#                        interface (conio.h, machine.h, ...); socklib.h and
#                        the library's internal headers stay in the tree
#   lib/                 libsocklib.a, libsocklib_resident.a, libsocklib_pc.a
#   lib/socklib/         the objects a program links whole: the machine's
#                        start-up, its COM ports, the resident stack's loader
#   lib/cmake/socklib/   find_package(socklib)
#   lib/pkgconfig/       socklib.pc, socklib-pc.pc
#   bin/                 every program of programs/, the dialer, modem and lan_nat
#   share/socklib/       the examples
include(GNUInstallDirs)

set(SOCKLIB_VERSION ${PROJECT_VERSION})
set(_inc ${CMAKE_INSTALL_INCLUDEDIR}/socklib)
set(_lib ${CMAKE_INSTALL_LIBDIR})
set(_obj ${CMAKE_INSTALL_LIBDIR}/socklib)
set(_cmake ${CMAKE_INSTALL_LIBDIR}/cmake/socklib)
set(_pkg ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Headers. They include each other with quotes, so side by side in one folder
# they resolve among themselves; programs write <socklib/socket.h>.
install(FILES include/socket.h include/data.h include/api.h DESTINATION ${_inc})
install(FILES pc/conio.h pc/machine.h pc/code.h pc/cpu.h pc/memory.h pc/pic.h
              pc/ports.h pc/dos.h
        DESTINATION ${_inc})

# Static libraries, named so that they cannot meet another package's libpc.a.
install(FILES $<TARGET_FILE:socklib> DESTINATION ${_lib} RENAME libsocklib.a)
install(FILES $<TARGET_FILE:resident> DESTINATION ${_lib} RENAME libsocklib_resident.a)
install(FILES $<TARGET_FILE:pc> DESTINATION ${_lib} RENAME libsocklib_pc.a)

# Objects whose static initializers do the work: nothing refers to them, so
# from an archive the linker would leave them out. One source file each.
foreach(start pc_start pc_uart resident_autoload)
  install(FILES $<TARGET_OBJECTS:${start}> DESTINATION ${_obj} RENAME ${start}.o)
endforeach()

# Programs: every executable target of a folder under programs/, the
# dialer's and the host tools' (tools/modem, tools/lan_nat). A new program
# folder is picked up without a change here.
set(_program_dirs ${PROJECT_SOURCE_DIR}/dialer ${PROJECT_SOURCE_DIR}/tools/modem
    ${PROJECT_SOURCE_DIR}/tools/lan_nat)
get_property(_subdirs DIRECTORY ${PROJECT_SOURCE_DIR}/programs PROPERTY SUBDIRECTORIES)
list(APPEND _program_dirs ${_subdirs})
set(SOCKLIB_PROGRAMS "")
foreach(dir ${_program_dirs})
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${_targets})
    get_target_property(_type ${t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      list(APPEND SOCKLIB_PROGRAMS ${t})
    endif()
  endforeach()
endforeach()
install(TARGETS ${SOCKLIB_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/socklib/examples)

# A kit built with a sanitizer hands it on: its libraries need the runtime.
set(SOCKLIB_USER_FLAGS "")
if(SOCKLIB_SANITIZE STREQUAL "address")
  set(SOCKLIB_USER_FLAGS -fsanitize=address,undefined)
elseif(SOCKLIB_SANITIZE STREQUAL "thread")
  set(SOCKLIB_USER_FLAGS -fsanitize=thread)
endif()

# The package and pkg-config files find the prefix from where they lie, so
# `cmake --install --prefix DIR` and the .deb both work as installed.
file(RELATIVE_PATH SOCKLIB_CMAKE_TO_PREFIX
     ${CMAKE_INSTALL_PREFIX}/${_cmake} ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH SOCKLIB_PKG_TO_PREFIX
     ${CMAKE_INSTALL_PREFIX}/${_pkg} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" SOCKLIB_CMAKE_TO_PREFIX "${SOCKLIB_CMAKE_TO_PREFIX}")
string(REGEX REPLACE "/$" "" SOCKLIB_PKG_TO_PREFIX "${SOCKLIB_PKG_TO_PREFIX}")
string(REPLACE ";" " " SOCKLIB_USER_FLAGS_TEXT "${SOCKLIB_USER_FLAGS}")
set(SOCKLIB_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(SOCKLIB_LIBDIR ${CMAKE_INSTALL_LIBDIR})

include(CMakePackageConfigHelpers)
configure_file(cmake/socklibConfig.cmake.in socklibConfig.cmake @ONLY)
write_basic_package_version_file(socklibConfigVersion.cmake
  VERSION ${SOCKLIB_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/socklibConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/socklibConfigVersion.cmake
        DESTINATION ${_cmake})
configure_file(cmake/socklib.pc.in socklib.pc @ONLY)
configure_file(cmake/socklib-pc.pc.in socklib-pc.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/socklib.pc ${CMAKE_CURRENT_BINARY_DIR}/socklib-pc.pc
        DESTINATION ${_pkg})

# cpack -G DEB: the same install under /usr. The libraries are static, so a
# program built on the kit needs the development packages behind them; the
# programs' own run-time libraries come from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME socklib)
set(CPACK_PACKAGE_VERSION ${SOCKLIB_VERSION})
set(CPACK_PACKAGE_CONTACT "socklib maintainers <socklib@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "development kit for DOS-style programs on a resident TCP/IP stack")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "g++ (>= 4:12), pkg-config, liblwip-dev, libslirp-dev, libglib2.0-dev, libc-ares-dev, libpcap-dev")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
