# The kit as an SDK: what `cmake --install` puts under the prefix, the CMake
# package and pkg-config files that describe it, and the .deb of the same.
# Two components, the two Debian packages:
#
#   runtime (socklib)
#   bin/                 every program of programs/, the dialer, modem and
#                        lan_nat, each as socklib-NAME (build/bin/ keeps NAME)
#   share/man/man1/      a page for each
#   share/doc/socklib/   README.md, the user's guides of docs/, the copyright,
#                        the changelog
#
#   dev (socklib-dev)
#   include/socklib/     socket.h, data.h, api.h and the machine's program
#                        interface (conio.h, machine.h, ...); socklib.h and
#                        the library's internal headers stay in the tree
#   lib/ARCH/            libsocklib.a, libsocklib_resident.a, libsocklib_links.a,
#                        libsocklib_pc.a
#   lib/ARCH/socklib/    the objects a program links whole: the machine's
#                        start-up, its COM ports, the resident stack's loader,
#                        the stack's settings check for a bare-machine program
#   lib/ARCH/cmake/socklib/  find_package(socklib)
#   lib/ARCH/pkgconfig/  socklib.pc, socklib-pc.pc
#   share/man/man3/      socklib(3), which points to the API reference
#   share/doc/socklib-dev/  sdk.md, the API reference, the copyright, the changelog,
#                        examples/
#
# ARCH is the multiarch triple (x86_64-linux-gnu), as Debian's own
# libraries have it.
#
# `cmake --install --strip` (and the .deb) strips the programs and the
# libraries' debug information.

# Libraries in the multiarch folder (lib/x86_64-linux-gnu), under any
# prefix: the .deb's prefix is only known when it is packed.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "object code libraries")
endif()
include(GNUInstallDirs)

set(SOCKLIB_VERSION ${PROJECT_VERSION})
# Who answers for the package: one place, for the .deb and its changelog.
set(SOCKLIB_MAINTAINER "socklib developers <socklib@example.org>" CACHE STRING
    "the Maintainer of the .deb and its changelog")
# The package's own revision of this version (VERSION-RELEASE), as in its changelog.
set(SOCKLIB_DEBIAN_RELEASE 1)
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/socklib)
set(_devdoc ${CMAKE_INSTALL_DATADIR}/doc/socklib-dev)
set(_inc ${CMAKE_INSTALL_INCLUDEDIR}/socklib)
set(_lib ${CMAKE_INSTALL_LIBDIR})
set(_obj ${CMAKE_INSTALL_LIBDIR}/socklib)
set(_cmake ${CMAKE_INSTALL_LIBDIR}/cmake/socklib)
set(_pkg ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Headers. They include each other with quotes, so side by side in one folder
# they resolve among themselves; programs write <socklib/socket.h>.
install(FILES include/socket.h include/data.h include/api.h DESTINATION ${_inc} COMPONENT dev)
install(FILES pc/conio.h pc/machine.h pc/code.h pc/cpu.h pc/memory.h pc/pic.h
              pc/ports.h pc/dos.h
        DESTINATION ${_inc} COMPONENT dev)

# Static libraries, named so that they cannot meet another package's libpc.a.
# Installed as files (to be renamed), so stripping is done here.
function(_socklib_strip_on_install file)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" ${ARGN} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
                    RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR \"cannot strip ${file}\")
    endif()
  endif()" COMPONENT ${_component})
endfunction()
foreach(lib socklib resident links pc)
  set(_name libsocklib_${lib}.a)
  if(lib STREQUAL socklib)
    set(_name libsocklib.a)
  endif()
  install(FILES $<TARGET_FILE:${lib}> DESTINATION ${_lib} RENAME ${_name} COMPONENT dev)
  set(_component dev)
  _socklib_strip_on_install(${_lib}/${_name} --strip-debug)
endforeach()

# Objects whose static initializers do the work: nothing refers to them, so
# from an archive the linker would leave them out. One source file each.
foreach(start pc_start pc_uart resident_autoload)
  install(FILES $<TARGET_OBJECTS:${start}> DESTINATION ${_obj} RENAME ${start}.o COMPONENT dev)
  set(_component dev)
  _socklib_strip_on_install(${_obj}/${start}.o --strip-debug)
endforeach()
# A program on the bare machine checks the stack's settings as every
# program does (and so knows their names): the check and its parser.
foreach(pair "settings_check;settings_check" "settings;settings" "factory;link_table")
  list(GET pair 0 o)
  list(GET pair 1 as)
  install(FILES $<FILTER:$<TARGET_OBJECTS:resident_settings_check>,INCLUDE,/${o}\.cpp\.o$>
          DESTINATION ${_obj} RENAME resident_${as}.o COMPONENT dev)
  set(_component dev)
  _socklib_strip_on_install(${_obj}/resident_${as}.o --strip-debug)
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
# Debian keeps manual pages and changelogs compressed: FILE.gz, made at
# build time from a file of the build tree, installed into DEST.
function(_socklib_install_gz file dest comp)
  file(RELATIVE_PATH _rel ${CMAKE_CURRENT_BINARY_DIR} ${file})
  add_custom_command(OUTPUT ${file}.gz
    COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$1.gz\"" ${GZIP} ${file}
    DEPENDS ${file} VERBATIM)
  string(MAKE_C_IDENTIFIER ${_rel} _id)
  add_custom_target(gz_${_id} ALL DEPENDS ${file}.gz)
  install(FILES ${file}.gz DESTINATION ${dest} COMPONENT ${comp})
endfunction()
find_program(GZIP gzip REQUIRED)

# Installed under the kit's own names: echo_server or modem alone would meet
# other packages' ideas of those names. Each has its manual page.
set(_component runtime)
foreach(t ${SOCKLIB_PROGRAMS})
  install(PROGRAMS $<TARGET_FILE:${t}> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME socklib-${t} COMPONENT runtime)
  _socklib_strip_on_install(${CMAKE_INSTALL_BINDIR}/socklib-${t})
  set(_page ${PROJECT_SOURCE_DIR}/docs/man/socklib-${t}.1)
  if(NOT EXISTS ${_page})
    message(FATAL_ERROR "program ${t} has no manual page docs/man/socklib-${t}.1")
  endif()
  configure_file(${_page} man/socklib-${t}.1 @ONLY)
  _socklib_install_gz(${CMAKE_CURRENT_BINARY_DIR}/man/socklib-${t}.1
                      ${CMAKE_INSTALL_MANDIR}/man1 runtime)
endforeach()
configure_file(docs/man/socklib.3 man/socklib.3 @ONLY)
_socklib_install_gz(${CMAKE_CURRENT_BINARY_DIR}/man/socklib.3 ${CMAKE_INSTALL_MANDIR}/man3 dev)

# Each package's documents, as Debian keeps them: the copyright and a
# compressed changelog in /usr/share/doc/PACKAGE.
foreach(pair "socklib;runtime;${_doc}" "socklib-dev;dev;${_devdoc}")
  list(GET pair 0 pkg)
  list(GET pair 1 comp)
  list(GET pair 2 dest)
  configure_file(cmake/changelog.in changelog/${pkg}/changelog.Debian @ONLY)
  _socklib_install_gz(${CMAKE_CURRENT_BINARY_DIR}/changelog/${pkg}/changelog.Debian ${dest} ${comp})
  install(FILES debian/copyright DESTINATION ${dest} COMPONENT ${comp})
endforeach()
install(FILES README.md docs/README.md docs/programs.md docs/settings.md docs/dialup.md docs/lan.md
        DESTINATION ${_doc} COMPONENT runtime)
install(FILES docs/sdk.md docs/socket-api.md DESTINATION ${_devdoc} COMPONENT dev)
install(DIRECTORY examples/ DESTINATION ${_devdoc}/examples COMPONENT dev)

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
        DESTINATION ${_cmake} COMPONENT dev)
configure_file(cmake/socklib.pc.in socklib.pc @ONLY)
configure_file(cmake/socklib-pc.pc.in socklib-pc.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/socklib.pc ${CMAKE_CURRENT_BINARY_DIR}/socklib-pc.pc
        DESTINATION ${_pkg} COMPONENT dev)

# cpack -G DEB: the same install under /usr, as two packages: socklib (the
# programs) and socklib-dev (what a program built on the kit needs). The
# libraries are static, so socklib-dev depends on the development packages
# behind them; the programs' own run-time libraries come from
# dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME socklib)
set(CPACK_PACKAGE_VERSION ${SOCKLIB_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SOCKLIB_DEBIAN_RELEASE})
set(CPACK_PACKAGE_CONTACT "${SOCKLIB_MAINTAINER}")
# Each package's first description line is its summary.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME socklib)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"DOS-style programs on an emulated PC with a resident TCP/IP stack
The programs of the socklib kit, each on an emulated real-mode PC whose
resident TCP/IP stack (lwIP) runs on a virtual Ethernet LAN (libslirp),
a vde2 switch, or SLIP or PPP over an emulated serial port: an echo
server, a DNS client, a stack tester, the modem dialer MODEMRUN, a Hayes
modem on a pseudo-terminal and a gateway for a vde2 switch.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME socklib-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE_ONLY ON)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "g++ (>= 4:12), pkg-config, liblwip-dev, libslirp-dev, libglib2.0-dev, libc-ares-dev, libpcap-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "socklib")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"socket library for DOS-style programs on a resident TCP/IP stack
A BSD-style socket library that reaches a resident TCP/IP stack through a
software-interrupt call gate, on an emulated real-mode PC, with the
headers, static libraries, CMake package and pkg-config files to build
programs on it, its API reference and examples.")
include(CPack)
