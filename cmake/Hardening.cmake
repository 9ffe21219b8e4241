# Debian builds every package with dpkg-buildflags' flags; the program is built with its hardening
# (fortified functions, the stack protector, read-only relocations bound at start) wherever it is built
# to be run or packaged: every build but Debug and the sanitizer builds, which have checks of their own
# (and where fortify needs the optimiser). The optimisation and debug flags stay the build type's; the
# file-prefix map is left out, so that trees in other folders share compiled objects.
option(ZELO_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(ZELO_HARDENING AND NOT ZELO_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  find_program(ZELO_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT ZELO_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is needed for the hardening flags; "
                        "-DZELO_HARDENING=OFF builds without them")
  endif()
  set(ZELO_HARDENING_FLAGS)
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${ZELO_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9s]?|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
    set(ZELO_${kind} ${flags})
    list(APPEND ZELO_HARDENING_FLAGS ${flags})
  endforeach()
  add_compile_options(${ZELO_CPPFLAGS} "$<$<COMPILE_LANGUAGE:C>:${ZELO_CFLAGS}>"
                      "$<$<COMPILE_LANGUAGE:CXX>:${ZELO_CXXFLAGS}>")
  add_link_options(${ZELO_LDFLAGS})
  list(JOIN ZELO_HARDENING_FLAGS " " shown)
  message(STATUS "Hardening flags: ${shown}")
endif()
