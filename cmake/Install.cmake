# The installed tree, relative to any prefix P: P/bin/zelo-halden and the sample-job tool
# P/bin/zelo-samplejob with their manual pages; the conversion service, libPixavon.so (private to it) and
# the framework's data in the program's own folder P/${ZELO_PRIVATE_DIR} (varnix, libPixavon.so, Pixavon/); the
# resources in P/share/zelo-halden (both found from the executable, so a moved prefix still works); the
# desktop entry, the AppStream metadata, the udev rule, the copyright file and the changelog. `cpack -G DEB` packs the same tree
# under /usr.
include(GNUInstallDirs)
# An install (and a package) takes what was built; it builds nothing, so a tree built by scripts/run,
# without the tests, installs too.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(ZELO_PACKAGE_MAINTAINER "Zelo-Halden maintainers <zelo-halden@corvane.com>" CACHE STRING
  "The package's Maintainer field: the team that answers for the package, never a person's own address")

# Manual pages and the changelog are installed compressed, as Debian has them; gzip -n keeps the bytes
# the same from build to build.
function(zelo_gzipped source output)
  configure_file(${source} ${CMAKE_BINARY_DIR}/packaging/${output} @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/${output} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
zelo_gzipped(${CMAKE_SOURCE_DIR}/packaging/zelo-halden.1 zelo-halden.1)
zelo_gzipped(${CMAKE_SOURCE_DIR}/packaging/zelo-samplejob.1 zelo-samplejob.1)
zelo_gzipped(${CMAKE_SOURCE_DIR}/packaging/changelog.in changelog)

install(TARGETS zelo-halden zelo-samplejob RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/zelo-halden.1.gz ${CMAKE_BINARY_DIR}/packaging/zelo-samplejob.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelo-halden)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/zelo-halden)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zelo-halden.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.corvane.ZeloHalden.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zelo-halden.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME zelo-halden)
# udev reads rules from /usr/lib/udev/rules.d (and /lib, the same folder on Debian 12) only.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-zelo-halden.rules DESTINATION lib/udev/rules.d)

set(CPACK_PACKAGE_NAME zelo-halden)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Unattended print server for DNP and Mitsubishi dye-sublimation photo printers")
set(CPACK_PACKAGE_DESCRIPTION "\
Zelo-Halden prints, with nobody at the station, every job dropped into a
shared folder (the Halden folder) on the DNP and Mitsubishi dye-sublimation
photo printers attached by USB. It renders each job's images to the print size
and colour profile of a printer that can take the page, sends the page in that
printer's own protocol, counts it printed only once the printer has taken it,
and files the job as printed or failed.

A desktop window shows the printers and the jobs; without a display the
program runs without windows. The package holds the print server
zelo-halden, its conversion service for the Mitsubishi printers, the tool
zelo-samplejob that writes a test job, and a udev rule that gives the user at
the seat access to the printers.")
set(CPACK_PACKAGE_CONTACT "${ZELO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
# Stripped as Debian strips its packages (cmake/StripPackage.cmake), not by CPack's plain strip, which
# leaves the .comment and .note sections.
set(CPACK_STRIP_FILES OFF)
set(CPACK_ZELO_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/StripPackage.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The dependencies are the packages of the libraries the binaries link, as dpkg-shlibdeps finds them;
# libPixavon.so is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/Pixavon)
# The log e-mail is composed by xdg-email.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
