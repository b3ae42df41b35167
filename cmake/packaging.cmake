# Installation layout and the packages: a Debian package (cpack -G DEB)
# for Linux, on whichever processor the build is for, and a zip (cpack -G
# ZIP) for Windows. scripts/dist.sh makes a release's files from the same
# layout, and the tarballs of the static program from the "static"
# component below.

# The version that the manual page and the packages carry: project()'s,
# with a mark after it for files that are not a release: scripts/dist.sh
# --snapshot, which makes them from a working tree with changes, sets
# "+dirty". Every preset sets it, empty but for that, so that a mark never
# stays in a build folder from one run to the next.
set(RIGANDA_VERSION_MARK
    ""
    CACHE STRING "A mark after the version, for files that are not a release (+dirty)")
set(RIGANDA_VERSION ${PROJECT_VERSION}${RIGANDA_VERSION_MARK})
# A file configured with that version: its source names project()'s.
function(riganda_configure_versioned input output)
  set(PROJECT_VERSION ${RIGANDA_VERSION})
  configure_file(${input} ${output} @ONLY)
endfunction()

# The third-party notices of a program that links other libraries in
# statically: the linker writes down what it loaded (its map), and
# cmake/notices.cmake writes, from the map and the Debian packages that
# installed those files, the notices that a binary distribution of the
# program owes them. RELINK_PRESET, given, adds
# how to link the program again with a changed C library.
function(riganda_notices target output title)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "RELINK_PRESET" "")
  set(map $<TARGET_FILE:${target}>.map)
  target_link_options(${target} PRIVATE LINKER:-Map=${map})
  set(relink)
  if(arg_RELINK_PRESET)
    set(relink -D relink_preset=${arg_RELINK_PRESET} -D source_tarball=riganda-${RIGANDA_VERSION}.tar.gz)
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -D map=${map} -D output=${output} -D ours=${PROJECT_BINARY_DIR} -D "title=${title}"
            ${relink} -P ${PROJECT_SOURCE_DIR}/cmake/notices.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/notices.cmake
    VERBATIM)
endfunction()
set(RIGANDA_NOTICES THIRD-PARTY-NOTICES.txt)

set(CPACK_PACKAGE_NAME riganda)
set(CPACK_PACKAGE_VERSION ${RIGANDA_VERSION})
set(CPACK_PACKAGE_VENDOR "The Riganda developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reflow the words of a text file, twelve to a line")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The program, the README, the licence and the notices of the MinGW-w64
  # runtime, winpthreads and GCC's libraries, which the program links in,
  # side by side at the top of the zip, in a folder named after the release.
  riganda_notices(riganda ${PROJECT_BINARY_DIR}/${RIGANDA_NOTICES}
                  "riganda ${RIGANDA_VERSION}, the program for Windows on x86-64 (riganda.exe)")
  add_custom_target(riganda_notices ALL DEPENDS ${PROJECT_BINARY_DIR}/${RIGANDA_NOTICES})
  install(TARGETS riganda RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/${RIGANDA_NOTICES}
          DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME riganda-${RIGANDA_VERSION}-windows-x86_64)
  include(CPack)
  return()
endif()

install(TARGETS riganda RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page carries the version from project().
riganda_configure_versioned(${PROJECT_SOURCE_DIR}/docs/riganda.1.in ${PROJECT_BINARY_DIR}/riganda.1)
install(FILES ${PROJECT_BINARY_DIR}/riganda.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manpage)

# The static program's tarball: the program, its manual page, the README,
# the licence and the notices of the GNU C Library and GCC's libraries,
# which the program links in, side by side in one folder, installed only
# when asked for (cmake --install --component static, after building
# riganda_static and riganda_notices).
if(TARGET riganda_static)
  # Debian's name for the architecture, and the preset that builds the
  # release's program for it (scripts/dist.sh): this machine's by the
  # release preset, every other by the preset of its name.
  if(CMAKE_CROSSCOMPILING)
    set(riganda_architecture ${RIGANDA_DEBIAN_ARCHITECTURE})
    set(riganda_preset ${RIGANDA_DEBIAN_ARCHITECTURE})
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE riganda_architecture
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(riganda_preset release)
  endif()
  riganda_notices(
    riganda_static ${PROJECT_BINARY_DIR}/static/${RIGANDA_NOTICES}
    "riganda ${RIGANDA_VERSION}, the static program for Linux on ${riganda_architecture}" RELINK_PRESET
    ${riganda_preset})
  add_custom_target(riganda_notices DEPENDS ${PROJECT_BINARY_DIR}/static/${RIGANDA_NOTICES})
  install(TARGETS riganda_static RUNTIME DESTINATION . COMPONENT static EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/riganda.1 ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
                ${PROJECT_BINARY_DIR}/static/${RIGANDA_NOTICES} DESTINATION . COMPONENT static EXCLUDE_FROM_ALL)
endif()

# Debian policy: a copyright file and a compressed changelog in the
# package's doc folder, and compressed manual pages. They go into the
# package only, so that a plain `cmake --install` gives the plain layout.
set(RIGANDA_DEB_EXTRAS ${PROJECT_BINARY_DIR}/deb-extras)
file(MAKE_DIRECTORY ${RIGANDA_DEB_EXTRAS})
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${RIGANDA_DEB_EXTRAS}/copyright @ONLY)
riganda_configure_versioned(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${RIGANDA_DEB_EXTRAS}/changelog)
add_custom_command(
  OUTPUT ${RIGANDA_DEB_EXTRAS}/changelog.gz ${RIGANDA_DEB_EXTRAS}/riganda.1.gz
  COMMAND gzip -9nc ${RIGANDA_DEB_EXTRAS}/changelog > ${RIGANDA_DEB_EXTRAS}/changelog.gz
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/riganda.1 > ${RIGANDA_DEB_EXTRAS}/riganda.1.gz
  DEPENDS ${RIGANDA_DEB_EXTRAS}/changelog ${PROJECT_BINARY_DIR}/riganda.1
  VERBATIM)
add_custom_target(riganda_deb_extras ALL DEPENDS ${RIGANDA_DEB_EXTRAS}/changelog.gz ${RIGANDA_DEB_EXTRAS}/riganda.1.gz)
install(FILES ${RIGANDA_DEB_EXTRAS}/copyright ${RIGANDA_DEB_EXTRAS}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${RIGANDA_DEB_EXTRAS}/riganda.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb
        EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_CONTACT "Riganda developers <riganda@users.noreply.github.com>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
# The package holds the program (the default component) and the "deb"
# component: the compressed page and the doc files, in place of the plain page.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};riganda;Unspecified;/;${PROJECT_BINARY_DIR};riganda;deb;/")
set(CPACK_INSTALLED_DIRECTORIES "")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING)
  # dpkg names the processor its own way, and by its ABI as well (armhf, not
  # armv7l): the toolchain files of cmake/ give Debian's name. dpkg-shlibdeps
  # knows only this machine's libraries: it is shown the target's C library
  # when the package is made (deb-depends.cmake). A native build's package
  # takes this machine's architecture from dpkg, as CPack does by default.
  if(RIGANDA_DEBIAN_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RIGANDA_DEBIAN_ARCHITECTURE})
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(RIGANDA_PROGRAM_FILE ${PROJECT_BINARY_DIR}/riganda)
  find_file(
    RIGANDA_TARGET_LIBC libc.so.6
    PATHS ${CMAKE_FIND_ROOT_PATH}/lib
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
    DOC "The target's C library, for dpkg-shlibdeps")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/deb-depends.cmake.in ${PROJECT_BINARY_DIR}/deb-depends.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/deb-depends.cmake)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# CPack puts the summary on the first line; this is the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "riganda reads one text file and writes its words to standard output laid
out anew: every word followed by one space, at most twelve words to a line,
and a blank line after every word that ends with a full stop. Line ends are
CR LF. It works byte by byte, with no character set and no options, in one
pass and constant memory.")
include(CPack)
