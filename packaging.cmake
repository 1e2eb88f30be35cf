# Installing and packaging: the manual page beside the binary, and a Debian
# package made with `cpack -G DEB` in the build tree (with the copyright
# file and changelog Debian policy asks for); on Windows a ZIP
# (`cpack -G ZIP`) of postroom.exe, a README for Windows, docs/windows.md
# and the manual, as CRLF text.

if(WIN32)
  set(CPACK_PACKAGE_NAME postroom)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_STRIP_FILES ON)
  # The ZIP's documents are read in Notepad by people who have no `man` and
  # no ~/saved-mail: a README of its own for Windows, and every text with
  # CRLF line ends (the sources keep LF).
  set(docs ${CMAKE_BINARY_DIR}/doc)
  configure_file(${PROJECT_SOURCE_DIR}/docs/README-windows.txt
                 ${docs}/README.txt @ONLY NEWLINE_STYLE CRLF)
  set(crlf ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake)
  add_custom_command(OUTPUT ${docs}/windows.txt
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/docs/windows.md
            -DOUT=${docs}/windows.txt -P ${crlf}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/windows.md ${crlf} VERBATIM)
  set(texts ${docs}/README.txt ${docs}/windows.txt)
  # The manual, formatted at build time where groff is at hand (no
  # overstrikes, no escape sequences: text for any editor).
  find_program(POSTROOM_GROFF groff)
  if(POSTROOM_GROFF)
    set(manual ${CMAKE_BINARY_DIR}/postroom.txt)
    add_custom_command(OUTPUT ${docs}/postroom.txt
      COMMAND ${POSTROOM_GROFF} -mandoc -Tutf8 -P-c -P-b -P-o -P-u
              ${PROJECT_SOURCE_DIR}/man/postroom.1 > ${manual}
      COMMAND ${CMAKE_COMMAND} -DIN=${manual} -DOUT=${docs}/postroom.txt
              -P ${crlf}
      DEPENDS ${PROJECT_SOURCE_DIR}/man/postroom.1 ${crlf} VERBATIM)
    list(APPEND texts ${docs}/postroom.txt)
  else()
    message(STATUS "groff not found: the ZIP holds the manual page's source")
    install(FILES ${PROJECT_SOURCE_DIR}/man/postroom.1 DESTINATION doc)
  endif()
  add_custom_target(windows_docs ALL DEPENDS ${texts})
  install(FILES ${texts} DESTINATION doc)
  include(CPack)
  return()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/man/postroom.1 DESTINATION share/man/man1)

set(CPACK_PACKAGE_NAME postroom)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines kept short, as in any Debian control file.
set(CPACK_PACKAGE_DESCRIPTION [=[
postroom files the saved e-mail messages (*.eml) of the current folder.
Each message gets a copy in a folder named after its recipient and one in
a folder named after its sender, both named by the message's own date and
time; then the message itself moves into the day's backup folder,
"~MovedEmails YYYY-MM-DD".

Nothing is ever overwritten, and a message leaves the folder only once
both of its copies are on disk; a run that failed is completed by the
next one. A dry run (-n) tells what a run would do.]=])
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(POSTROOM_MAINTAINER "postroom maintainers <maintainers@users.noreply.c-seed-0a8be30d.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${POSTROOM_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(PROJECT_HOMEPAGE_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# dpkg-shlibdeps (dpkg-dev) reads the libraries the binary really needs;
# without it the package names the ones a g++ build always links.
find_program(POSTROOM_SHLIBDEPS dpkg-shlibdeps)
if(POSTROOM_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

# Debian policy wants a copyright file and a changelog beside every
# package's documentation; the maintainer named in them is the package's.
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright
               ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog
               ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog
        DESTINATION share/doc/postroom)

# Debian ships manual pages and changelogs compressed, without a time stamp
# in the gzip header: gzip them in the staging tree, after the install and
# before the package is made.
set(POSTROOM_GZIP_DOCS ${CMAKE_BINARY_DIR}/postroom-gzip-docs.cmake)
file(WRITE ${POSTROOM_GZIP_DOCS} [=[
foreach(doc share/man/man1/postroom.1 share/doc/postroom/changelog)
  file(GLOB_RECURSE found "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${doc}")
  if(NOT found)
    message(FATAL_ERROR "no ${doc} under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  foreach(file IN LISTS found)
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip ${file} failed")
    endif()
  endforeach()
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${POSTROOM_GZIP_DOCS})

include(CPack)
