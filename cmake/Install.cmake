# The installed tree, relative to any prefix P: P/bin/zelo-halden and its conversion service
# P/bin/varnix, P/<libdir>/libPixavon.so with its data in P/<libdir>/Pixavon (Pixavon/, Varnix/), the
# resources in P/share/zelo-halden (found from the executable, so a moved prefix still works), the desktop
# entry and the udev rule. `cpack -G DEB` packs the same tree under /usr.
include(GNUInstallDirs)
# An install (and a package) takes what was built; it builds nothing, so a tree built by scripts/run,
# without the tests, installs too.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS zelo-halden RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/zelo-halden)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/zelo-halden.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# udev reads rules from /usr/lib/udev/rules.d (and /lib, the same folder on Debian 12) only.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-zelo-halden.rules DESTINATION lib/udev/rules.d)

set(CPACK_PACKAGE_NAME zelo-halden)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Unattended print server for DNP and Mitsubishi dye-sublimation photo printers")
set(CPACK_PACKAGE_CONTACT "Zelo-Halden <zelo-halden@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The dependencies are the packages of the libraries the binaries link, as dpkg-shlibdeps finds them;
# libPixavon.so is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/Pixavon)
# The log e-mail is composed by xdg-email.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
