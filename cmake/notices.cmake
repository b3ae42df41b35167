# Writes the third-party notices of a program that links other code in
# statically: the static Linux program of the release tarballs (the GNU C
# Library, GCC's libgcc and libstdc++) and the Windows program (the
# MinGW-w64 runtime, winpthreads, GCC's libgcc and libstdc++). Run by the
# build after the link (cmake/packaging.cmake):
#
#   cmake -D map=LINK_MAP -D output=FILE -D ours=BUILD_FOLDER -D title=TEXT
#         [-D relink_preset=PRESET -D source_tarball=NAME] -P notices.cmake
#
# What goes in follows the link itself: every file that the linker's map
# says it loaded from outside the build, the Debian package that installed
# it, that package's version and source package, and its copyright file as
# Debian ships it (/usr/share/doc/PACKAGE/copyright), then the full text of
# each licence that those files name in /usr/share/common-licenses/. A file
# that no package owns stops the build: its licence would go unnamed.
# Nothing of the machine but the packages goes in (no path, no date), so
# that the same packages give the same bytes.
cmake_minimum_required(VERSION 3.25)
foreach(required map output ours title)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "notices.cmake: -D ${required}=... is missing")
  endif()
endforeach()

file(STRINGS ${map} loaded REGEX "^LOAD /")
set(packages)
foreach(line IN LISTS loaded)
  string(REGEX REPLACE "^LOAD " "" path "${line}")
  file(REAL_PATH "${path}" real)
  # The program's own objects and libraries, and the compiler's temporary
  # files of the link-time optimisation.
  if(real MATCHES "^${ours}/" OR real MATCHES "^/tmp/")
    continue()
  endif()
  execute_process(
    COMMAND dpkg-query --search "${real}"
    OUTPUT_VARIABLE owners
    RESULT_VARIABLE failed
    ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "notices.cmake: no Debian package owns ${real}, which the program is linked with: "
                        "its licence cannot be named")
  endif()
  # "libc6-dev:amd64: /usr/lib/x86_64-linux-gnu/libc.a"; a file in two
  # packages names both.
  string(REGEX REPLACE ": [^\n]*\n.*$" "" owners "${owners}")
  string(REPLACE ", " ";" owners "${owners}")
  foreach(owner IN LISTS owners)
    string(REGEX REPLACE ":.*$" "" owner "${owner}")
    list(APPEND packages ${owner})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES packages)
list(SORT packages)
if(NOT packages)
  message(FATAL_ERROR "notices.cmake: the link map ${map} names no library")
endif()

set(listing)
set(texts)
set(copyrights_seen)
set(licences)
foreach(package IN LISTS packages)
  execute_process(
    COMMAND dpkg-query --show "--showformat=\${Version}\n\${source:Package}\n\${source:Version}\n\${binary:Summary}"
            ${package}
    OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "^([^\n]*)\n([^\n]*)\n([^\n]*)\n([^\n]*)" fields "${fields}")
  set(version ${CMAKE_MATCH_1})
  set(source ${CMAKE_MATCH_2})
  set(source_version ${CMAKE_MATCH_3})
  set(summary "${CMAKE_MATCH_4}")
  string(APPEND listing
         "  ${package} ${version}\n"
         "      ${summary}\n"
         "      built from the Debian source package ${source} ${source_version}:\n"
         "      https://snapshot.debian.org/package/${source}/${source_version}/\n"
         "      (apt-get source ${source}=${source_version})\n")

  set(copyright /usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${copyright})
    message(FATAL_ERROR "notices.cmake: ${package} has no ${copyright}")
  endif()
  file(READ ${copyright} text)
  # Packages built from one source share a copyright file: its text once,
  # under the names of all of them.
  string(SHA256 digest "${text}")
  list(FIND copyrights_seen ${digest} seen)
  if(seen EQUAL -1)
    list(APPEND copyrights_seen ${digest})
    set(copyright_${digest}_packages ${package})
    set(copyright_${digest}_text "${text}")
    string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]" named "${text}")
    list(APPEND licences ${named})
  else()
    list(APPEND copyright_${digest}_packages ${package})
  endif()
endforeach()

set(rule "--------------------------------------------------------------------------")
foreach(digest IN LISTS copyrights_seen)
  list(JOIN copyright_${digest}_packages ", " names)
  string(APPEND texts "\n${rule}\nThe copyright file of ${names}\n${rule}\n\n${copyright_${digest}_text}")
endforeach()

# Each licence once, by the file it is (GPL names GPL-3's text).
list(REMOVE_DUPLICATES licences)
list(SORT licences)
set(licence_files)
foreach(licence IN LISTS licences)
  if(EXISTS ${licence})
    file(REAL_PATH ${licence} real)
    list(APPEND licence_files ${real})
  endif()
endforeach()
list(REMOVE_DUPLICATES licence_files)
list(SORT licence_files)
set(licence_names)
foreach(licence IN LISTS licence_files)
  get_filename_component(name ${licence} NAME)
  list(APPEND licence_names ${name})
  file(READ ${licence} text)
  string(APPEND texts "\n${rule}\nThe licence ${name}, as /usr/share/common-licenses/${name} holds it\n${rule}\n\n${text}")
endforeach()
list(JOIN licence_names ", " licence_names)

set(relink)
if(DEFINED relink_preset)
  set(relink
      "
The GNU C Library is under the GNU Lesser General Public License, which
lets you change it and link riganda again with your changed library. The
release's source tarball, ${source_tarball}, published beside this file,
holds everything else that the program is made of, with the command that
builds it. From its folder, with CMake and the same compiler (Debian's
package names are in its scripts/packages.txt):

    cmake --preset ${relink_preset} -DRIGANDA_BUILD_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-L/path/to/your/lib
    cmake --build --preset ${relink_preset} --target riganda_static

builds build/${relink_preset}/static/riganda, this program, linked with the
libc.a of /path/to/your/lib in place of Debian's.
")
endif()

file(
  WRITE ${output}
  "Third-party notices: ${title}

riganda's own code is under the MIT licence (LICENSE). The program is
linked statically with parts of these libraries, from the Debian packages
that built it:

${listing}${relink}
The copyright file of each package follows, as Debian ships it, then the
full text of each licence that they name in /usr/share/common-licenses/
(${licence_names}).
${texts}")
