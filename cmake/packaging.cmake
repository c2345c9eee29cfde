# Installation rules and packages.
#
#   cmake --install BUILD [--prefix DIR] [--strip]
#     Linux:   bin/kestrow, share/man/man1/kestrow.1.gz,
#              share/doc/kestrow/{README.md,CHANGELOG.md,LICENSE,copyright,changelog.gz}
#     Windows: bin/kestrow.exe, README.md, CHANGELOG.md, LICENSE
#   cpack --config BUILD/CPackConfig.cmake
#     Linux:   kestrow_<version>_<arch>.deb, installed under /usr
#     Windows: kestrow-<version>-win64.zip, all in kestrow-<version>-win64/
#
# The version everywhere is project(VERSION) of the root CMakeLists.txt.
# scripts/package.sh builds both packages from a clean tree.

include(GNUInstallDirs)

# Directories the installation creates get 0755 whatever the umask of the
# user who builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(KESTROW_PACKAGE_MAINTAINER "kestrow developers <kestrow@example.org>"
    CACHE STRING "Maintainer named in the Debian package")
set(KESTROW_PACKAGE_HOMEPAGE "" CACHE STRING "Home page named in the Debian package (none when empty)")

# Only the program: kestrow_nomanifest.exe is a test fixture.
install(TARGETS kestrow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(KESTROW_DOCUMENTS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    ${PROJECT_SOURCE_DIR}/LICENSE)

# Writes `content` to `target` only when it differs, so that what depends
# on the file is not rebuilt by every configuration.
# Installs `file` gzipped, as Debian wants it; -n leaves name and time out,
# so the same file gives the same bytes.  Needs KESTROW_GZIP.
function(kestrow_install_compressed file destination target comment)
  add_custom_command(OUTPUT ${file}.gz
                     COMMAND ${KESTROW_GZIP} -9 -n -f -k ${file}
                     DEPENDS ${file}
                     COMMENT "${comment}"
                     VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${file}.gz)
  install(FILES ${file}.gz DESTINATION ${destination})
endfunction()

function(kestrow_write_if_changed target content)
  if(EXISTS ${target})
    file(READ ${target} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${target} "${content}")
endfunction()

# The manual page as installed: the source page with the version put into
# its .TH line, so the version stays defined in project() alone.
function(kestrow_configure_manual_page source target)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} page)
  string(REGEX REPLACE "\n(\\.TH [^\n]*)\"kestrow\"" "\n\\1\"kestrow ${PROJECT_VERSION}\"" versioned "${page}")
  if(versioned STREQUAL page)
    message(FATAL_ERROR "${source}: no \"kestrow\" in the .TH line to put the version into")
  endif()
  kestrow_write_if_changed(${target} "${versioned}")
endfunction()

# The day (YYYY-MM-DD) of this version's entry in CHANGELOG.md, in `day`;
# empty when there is none.
function(kestrow_release_day day)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md headings REGEX "^## " ENCODING UTF-8)
  string(REPLACE "." "\\." version "${PROJECT_VERSION}")
  set(found "")
  foreach(heading IN LISTS headings)
    if(heading MATCHES "^## ${version} .*([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])")
      set(found ${CMAKE_MATCH_1})
      break()
    endif()
  endforeach()
  set(${day} "${found}" PARENT_SCOPE)
endfunction()

# `day` (YYYY-MM-DD) as Debian's changelog writes dates: "Tue, 22 Dec 2026".
function(kestrow_changelog_date day result)
  string(REGEX MATCH "^([0-9]+)-0*([0-9]+)-0*([0-9]+)$" parts "${day}")
  set(year ${CMAKE_MATCH_1})
  set(month ${CMAKE_MATCH_2})
  set(mday ${CMAKE_MATCH_3})
  # Zeller's congruence, with January and February counted as months 13
  # and 14 of the year before; 0 is Saturday.
  set(y ${year})
  set(m ${month})
  if(m LESS 3)
    math(EXPR m "${m} + 12")
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${mday} + (13 * (${m} + 1)) / 5 + ${y} + ${y} / 4 - ${y} / 100 + ${y} / 400) % 7")
  set(weekdays Sat Sun Mon Tue Wed Thu Fri)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  math(EXPR month_index "${month} - 1")
  list(GET months ${month_index} month_name)
  set(${result} "${weekday_name}, ${mday} ${month_name} ${year}" PARENT_SCOPE)
endfunction()

# Debian's changelog of the package (changelog.gz): one entry for this
# version, dated from CHANGELOG.md, which tells the changes themselves.
function(kestrow_install_debian_changelog)
  kestrow_release_day(day)
  if(NOT day)
    message(WARNING "CHANGELOG.md has no entry \"## ${PROJECT_VERSION} ... YYYY-MM-DD\": "
                    "the package gets no changelog.gz")
    return()
  endif()
  kestrow_changelog_date(${day} date)
  set(changelog ${PROJECT_BINARY_DIR}/changelog)
  kestrow_write_if_changed(${changelog}
    "kestrow (${PROJECT_VERSION}) stable; urgency=medium\n\n  * Release ${PROJECT_VERSION}: see CHANGELOG.md beside this file.\n\n -- ${KESTROW_PACKAGE_MAINTAINER}  ${date} 00:00:00 +0000\n")
  kestrow_install_compressed(${changelog} ${CMAKE_INSTALL_DOCDIR} kestrow_debian_changelog
                             "Compressing the Debian changelog")
endfunction()

# Debian's copyright file: the licence with a line saying what it covers.
function(kestrow_configure_copyright_file target)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  kestrow_write_if_changed(${target}
    "kestrow ${PROJECT_VERSION}, by the kestrow developers, is under the MIT licence (Expat):\n\n${licence}")
endfunction()

function(kestrow_install_manual_page)
  set(page ${PROJECT_BINARY_DIR}/man/kestrow.1)
  kestrow_configure_manual_page(${PROJECT_SOURCE_DIR}/man/kestrow.1 ${page})
  find_program(KESTROW_GZIP gzip)
  if(NOT KESTROW_GZIP)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    return()
  endif()
  kestrow_install_compressed(${page} ${CMAKE_INSTALL_MANDIR}/man1 kestrow_manual_page
                             "Compressing the manual page")
endfunction()

if(WIN32)
  # At the top of the zip, beside bin/.
  install(FILES ${KESTROW_DOCUMENTS} DESTINATION .)
else()
  kestrow_install_manual_page()
  kestrow_configure_copyright_file(${PROJECT_BINARY_DIR}/copyright)
  install(FILES ${KESTROW_DOCUMENTS} ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(KESTROW_GZIP)
    kestrow_install_debian_changelog()
  endif()
endif()

# What every package says.
set(CPACK_PACKAGE_NAME kestrow)
set(CPACK_PACKAGE_VENDOR "the kestrow developers")
set(CPACK_PACKAGE_CONTACT "${KESTROW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy large files and directory trees unbuffered, written through to disk")
# Debian shows the lines as they are: keep them under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "kestrow copies files and whole directory trees into a destination"
  "directory. It is made for very large files (disk images, backups, media)"
  "and for copies that must be exact and durable:"
  " - it bypasses the file cache on both sides (O_DIRECT), so a large copy"
  "   does not push everything else out of memory;"
  " - it writes through to stable storage (O_DSYNC): a file reported copied"
  "   is on disk;"
  " - it never overwrites an existing file, and removes a partly written"
  "   target when a copy fails;"
  " - it carries permission bits and times (to the nanosecond) over;"
  " - its exit status tells which step failed."
  "Usage: kestrow srcfiles... dstdir")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# `make package_source`: the tracked tree as a tarball, without builds.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/__pycache__/" "^${PROJECT_SOURCE_DIR}/build/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_PACKAGE_FILE_NAME kestrow-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTROW_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries the program needs, as dpkg-shlibdeps (dpkg-dev) finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(KESTROW_PACKAGE_HOMEPAGE)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KESTROW_PACKAGE_HOMEPAGE}")
  endif()
endif()

include(CPack)
