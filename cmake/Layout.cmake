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
