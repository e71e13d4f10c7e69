# Read by cpack for each package (CPACK_PROJECT_CONFIG_FILE): the time the
# package's members carry is SOURCE_DATE_EPOCH where it is set; otherwise the
# last commit's date where git and a .git are there; otherwise 1797076800
# (2026-12-12 12:00 UTC). cpack and package-again.cmake take it from there.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch 1797076800)
  find_program(GIT git)
  if(GIT AND EXISTS "${CPACK_ROM_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT}" -C "${CPACK_ROM_SOURCE_DIR}" log -1 --format=%ct
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND out MATCHES "^[0-9]+$")
      set(epoch ${out})
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
