# Makes the Windows zip from the Windows build, unpacks it as a user would,
# and checks it: the four programs and the texts with Windows line
# ends, and the unpacked romdecode.exe, rominfo.exe and romrepair.exe on the
# sample image. Then builds the programs twice more, from two trees of the
# sources in two directories, and checks that both zips are the same bytes
# (else which member differs).
# Called as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DVERSION=... -DEXAMPLES_DIR=... -DEMULATOR=...
#                  -DSOURCE_DIR=... -DTOOLCHAIN=... -P zip_check.cmake
include(${CMAKE_CURRENT_LIST_DIR}/two_builds.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND cpack -G ZIP -B "${WORK_DIR}" WORKING_DIRECTORY "${BUILD_DIR}" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(name "romtools-${VERSION}-win64")
if(NOT rc EQUAL 0 OR NOT EXISTS "${WORK_DIR}/${name}.zip")
  message(FATAL_ERROR "cpack -G ZIP did not make ${name}.zip:\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${WORK_DIR}/${name}.zip" WORKING_DIRECTORY "${WORK_DIR}"
                RESULT_VARIABLE rc)
set(unpacked "${WORK_DIR}/${name}")
file(GLOB_RECURSE files RELATIVE "${unpacked}" "${unpacked}/*")
list(SORT files)
set(texts LICENSE.txt README.txt doc/performance.txt doc/reliability.txt doc/romrepair-accuracy.txt)
if(NOT rc EQUAL 0 OR NOT files STREQUAL "${texts};romdecode.exe;romencode.exe;rominfo.exe;romrepair.exe")
  message(FATAL_ERROR "the zip holds: ${files}")
endif()
foreach(text ${texts})
  # As hex, a byte and a blank at a time (reading it as text would drop the CRs).
  file(READ "${unpacked}/${text}" content HEX)
  string(REGEX REPLACE "(..)" "\\1 " content "${content}")
  string(REPLACE "0d 0a " "" without_crlf "${content}")
  if(NOT content MATCHES "0d 0a " OR without_crlf MATCHES "(^| )0[ad] ")
    message(FATAL_ERROR "${text} does not have Windows line ends throughout")
  endif()
endforeach()

execute_process(COMMAND ${EMULATOR} "${unpacked}/romdecode.exe" "${EXAMPLES_DIR}/firmware.rom" "${WORK_DIR}/firmware.bin"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
file(SHA256 "${WORK_DIR}/firmware.bin" got)
file(SHA256 "${EXAMPLES_DIR}/firmware.bin" want)
if(NOT rc EQUAL 0 OR NOT got STREQUAL want)
  message(FATAL_ERROR "the unpacked romdecode.exe gave ${rc} and a different binary:\n${err}")
endif()
execute_process(COMMAND ${EMULATOR} "${unpacked}/rominfo.exe" "${EXAMPLES_DIR}/firmware.rom" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "verdict    intact")
  message(FATAL_ERROR "the unpacked rominfo.exe gave ${rc}:\n${out}")
endif()
execute_process(COMMAND ${EMULATOR} "${unpacked}/romrepair.exe" -o "${WORK_DIR}/repaired.rom" "${EXAMPLES_DIR}/firmware.rom"
                "${EXAMPLES_DIR}/firmware.rom" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
file(SHA256 "${WORK_DIR}/repaired.rom" got)
file(SHA256 "${EXAMPLES_DIR}/firmware.rom" want)
if(NOT rc EQUAL 0 OR NOT got STREQUAL want)
  message(FATAL_ERROR "the unpacked romrepair.exe gave ${rc} and a different image:\n${out}")
endif()

find_program(ZIP zip)
if(NOT ZIP)
  message("SKIPPED: zip is not installed (apt-get install zip), without which the zip's member order and owners "
          "depend on the machine; two builds were not compared. The zip was built, unpacked and checked.")
  return()
endif()
same_package_twice("the Windows zip" "${SOURCE_DIR}" "${WORK_DIR}" ZIP "${name}.zip" zip
                   "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" -DCMAKE_BUILD_TYPE=Release -DROM_TESTS=OFF -DROM_INFO=ON)
file(REMOVE_RECURSE "${WORK_DIR}")
