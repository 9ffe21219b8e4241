# Where the program finds its resources: "share/zelo-halden" beside the folder of its executable, in a
# build as in an installed tree. The build links the source's resources there, so that a build made
# anywhere (in the source tree or out of it) runs as installed, and an edited resource needs no rebuild.
set(ZELO_BUILD_RESOURCES ${CMAKE_BINARY_DIR}/share/zelo-halden)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/share)
if(IS_SYMLINK ${ZELO_BUILD_RESOURCES})
  file(REMOVE ${ZELO_BUILD_RESOURCES})  # made anew: the source tree may have moved
endif()
if(NOT EXISTS ${ZELO_BUILD_RESOURCES})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/resources ${ZELO_BUILD_RESOURCES} SYMBOLIC)
endif()
# The program's own folder below the prefix: the conversion service, the framework it links (private,
# found by the service's RUNPATH) and the framework's data beside it. The program finds it from its own
# folder, as the resources. Debian's multiarch folder, where Debian keeps a program's private libraries:
# a library directly in a folder of /usr/lib would also make CPack add an ldconfig call it does not need.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(ZELO_PRIVATE_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/zelo-halden)
else()
  set(ZELO_PRIVATE_DIR lib/zelo-halden)
endif()
