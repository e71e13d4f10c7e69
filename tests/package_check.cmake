# Builds the programs from the sources as a release would, makes the Debian
# package of them and checks it: what it holds, and that lintian finds no
# error or warning in it (skipped, with the reason, where lintian is missing).
# Called as: cmake -DSOURCE_DIR=... -DWORK_DIR=... -DVERSION=... -P package_check.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
foreach(step "configure;-S;${SOURCE_DIR};-B;${WORK_DIR};-DCMAKE_BUILD_TYPE=Release;-DROM_TESTS=OFF;-DROM_INFO=ON"
             "build;--build;${WORK_DIR};--parallel;2")
  list(POP_FRONT step name)
  execute_process(COMMAND "${CMAKE_COMMAND}" ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} failed:\n${out}")
  endif()
endforeach()
execute_process(COMMAND cpack -G DEB WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
set(deb "${WORK_DIR}/romtools_${VERSION}_amd64.deb")
if(NOT rc EQUAL 0 OR NOT EXISTS "${deb}")
  message(FATAL_ERROR "cpack -G DEB failed:\n${out}")
endif()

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
string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" faults "${tags}")
if(NOT rc EQUAL 0 OR faults)
  message(FATAL_ERROR "lintian finds errors or warnings in ${deb}:\n${tags}")
endif()
message("lintian: no error or warning\n${tags}")
file(REMOVE_RECURSE "${WORK_DIR}")
