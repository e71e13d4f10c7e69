# Run by cpack after it made a package (CPACK_POST_BUILD_SCRIPTS): makes it
# again from the same staged files, so that it holds the same bytes wherever
# it is built, at the time SOURCE_DATE_EPOCH (set by package-time.cmake).
#
# The zip: cpack's own takes its members' order from the directory listing
# and records the builder's user and group ids; this one has the members
# sorted by name, each dated SOURCE_DATE_EPOCH (as UTC), and no owner
# (zip -X).
#
# The .deb: cpack's own control file counts, in Installed-Size, the size the
# directories take on the disk, which depends on the file system; this one
# counts, as dpkg-gencontrol does, each file's size in whole KiB plus one and
# 1 KiB a directory, and dpkg-deb makes the package: members sorted, owned by
# root, each dated SOURCE_DATE_EPOCH, directories drwxr-xr-x whatever the
# umask.
if(CPACK_GENERATOR STREQUAL "ZIP")
  find_program(ZIP zip)
  find_program(TOUCH touch)
  if(NOT ZIP OR NOT TOUCH)
    message(WARNING "zip is not installed (apt-get install zip): the zip is left as cpack made it, its members' "
                    "order and owners depending on the machine")
    return()
  endif()
  get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
  file(GLOB_RECURSE members RELATIVE "${top}" "${CPACK_TEMPORARY_DIRECTORY}/*")
  list(SORT members)
  foreach(package ${CPACK_PACKAGE_FILES})
    execute_process(COMMAND "${TOUCH}" -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${members} WORKING_DIRECTORY "${top}"
                    RESULT_VARIABLE rc)
    file(REMOVE "${package}.new")
    if(rc EQUAL 0)
      execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC0 "${ZIP}" -q -X -D -9 "${package}.new" ${members}
                      WORKING_DIRECTORY "${top}" RESULT_VARIABLE rc)
    endif()
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not make ${package} again from ${CPACK_TEMPORARY_DIRECTORY}")
    endif()
    file(RENAME "${package}.new" "${package}")
  endforeach()
elseif(CPACK_GENERATOR STREQUAL "DEB")
  find_program(DPKG_DEB dpkg-deb)
  if(NOT DPKG_DEB)
    message(WARNING "dpkg-deb is not installed: the .deb is left as cpack made it, its Installed-Size depending "
                    "on the file system")
    return()
  endif()
  set(staged "${CPACK_TEMPORARY_DIRECTORY}")
  set(root "${staged}.again")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}/DEBIAN")
  file(GLOB tops LIST_DIRECTORIES true "${staged}/*")
  list(FILTER tops EXCLUDE REGEX "/(control|md5sums|debian-binary|[a-z]+\\.tar\\.[a-z]+)$")
  file(COPY ${tops} DESTINATION "${root}")
  file(GLOB_RECURSE files LIST_DIRECTORIES true "${root}/*")
  list(FILTER files EXCLUDE REGEX "/DEBIAN(/|$)")
  set(kib 0)
  foreach(file "${root}" "${root}/DEBIAN" ${files})
    if(IS_DIRECTORY "${file}" AND NOT IS_SYMLINK "${file}")
      file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE)
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${file}" size)
      math(EXPR kib "${kib} + ${size} / 1024 + 1")
    endif()
  endforeach()
  math(EXPR kib "${kib} - 1") # DEBIAN/ is not installed
  file(READ "${staged}/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  file(WRITE "${root}/DEBIAN/control" "${control}")
  file(COPY "${staged}/md5sums" DESTINATION "${root}/DEBIAN")
  file(CHMOD "${root}/DEBIAN/control" "${root}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
             WORLD_READ)
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" "${root}" ${files} "${root}/DEBIAN"
                          "${root}/DEBIAN/control" "${root}/DEBIAN/md5sums" RESULT_VARIABLE rc)
  foreach(package ${CPACK_PACKAGE_FILES})
    if(rc EQUAL 0)
      execute_process(COMMAND "${DPKG_DEB}" --root-owner-group -Zgzip --build "${root}" "${package}"
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    endif()
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not make ${package} again with dpkg-deb from ${root}:\n${out}")
    endif()
  endforeach()
endif()
