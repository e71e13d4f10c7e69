# Builds the programs from the sources as a release would, twice, from two
# trees in two directories, makes the Debian package of each and checks it:
# that both are the same bytes (else which member differs), what it holds,
# and that lintian finds no error or warning, nor an unneeded section, in it
# (skipped, with the reason, where lintian is missing).
# Called as: cmake -DSOURCE_DIR=... -DWORK_DIR=... -DVERSION=... -P package_check.cmake
include(${CMAKE_CURRENT_LIST_DIR}/two_builds.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")
same_package_twice("the Debian package" "${SOURCE_DIR}" "${WORK_DIR}" DEB "romtools_${VERSION}_amd64.deb" deb
                   -DCMAKE_BUILD_TYPE=Release -DROM_TESTS=OFF -DROM_INFO=ON)

execute_process(COMMAND dpkg-deb --contents "${deb}" OUTPUT_VARIABLE contents RESULT_VARIABLE rc)
foreach(path usr/bin/romdecode usr/bin/romencode usr/bin/rominfo usr/bin/romrepair usr/share/man/man1/romdecode.1.gz
             usr/share/man/man1/romencode.1.gz usr/share/man/man1/rominfo.1.gz usr/share/man/man1/romrepair.1.gz
             usr/share/doc/romtools/copyright
             usr/share/doc/romtools/changelog.gz usr/share/doc/romtools/LICENSE)
  if(NOT rc EQUAL 0 OR NOT contents MATCHES " \\./${path}\n")
    message(FATAL_ERROR "the package lacks ${path}:\n${contents}")
  endif()
endforeach()

find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message("SKIPPED: lintian is not installed (apt-get install lintian); the package was built and its contents checked")
  return()
endif()
execute_process(COMMAND "${LINTIAN}" --fail-on error,warning --display-info --pedantic "${deb}" RESULT_VARIABLE rc
                OUTPUT_VARIABLE tags ERROR_VARIABLE tags)
string(REGEX MATCHALL "(^|\n)([EW]: |I: [^\n]*binary-has-unneeded-section)[^\n]*" faults "${tags}")
if(NOT rc EQUAL 0 OR faults)
  message(FATAL_ERROR "lintian finds errors, warnings or unneeded sections in ${deb}:\n${tags}")
endif()
message("lintian: no error, warning or unneeded section\n${tags}")
file(REMOVE_RECURSE "${WORK_DIR}")
