# What `cmake --install` puts where, and the packages cpack makes of it: a
# Debian package (cpack -G DEB) and, from the Windows build, a zip
# (cpack -G ZIP) with the .exe files, the README, its doc/ texts and the
# LICENSE.
include(GNUInstallDirs)
set(programs romdecode romencode)
if(ROM_BUILD_INFO)
  list(APPEND programs rominfo romrepair)
endif()

if(WIN32)
  # One folder: the programs and the texts, with Windows line ends; the
  # texts the README links to in doc/, as there.
  install(TARGETS ${programs} RUNTIME DESTINATION .)
  foreach(text README.md LICENSE doc/romrepair-accuracy.md doc/performance.md doc/reliability.md)
    file(READ ${PROJECT_SOURCE_DIR}/${text} content)
    string(REPLACE "\n" "\r\n" content "${content}")
    get_filename_component(folder ${text} DIRECTORY)
    get_filename_component(name ${text} NAME_WE)
    if(NOT folder)
      set(folder .)
    endif()
    file(WRITE ${PROJECT_BINARY_DIR}/doc/${folder}/${name}.txt "${content}")
    install(FILES ${PROJECT_BINARY_DIR}/doc/${folder}/${name}.txt DESTINATION ${folder})
  endforeach()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  endif()
else()
  install(TARGETS ${programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Without the .comment section (the compiler's name and version), which
  # lintian notes as unneeded and strip leaves in.
  foreach(program ${programs})
    add_custom_command(TARGET ${program} POST_BUILD
                       COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${program}>)
  endforeach()

  # The manual pages and the changelog are installed compressed, without a
  # timestamp.
  find_program(GZIP gzip REQUIRED)
  configure_file(cmake/changelog ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
  set(compressed ${PROJECT_BINARY_DIR}/doc/changelog.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/doc/changelog > ${compressed}
                     DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog)
  foreach(program ${programs})
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
    add_custom_command(OUTPUT ${page}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND ${GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/man/${program}.1 > ${page}
                       DEPENDS ${PROJECT_SOURCE_DIR}/man/${program}.1)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    list(APPEND compressed ${page})
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed})

  # The license, and the same text in the machine-readable form Debian reads.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(REGEX REPLACE "\n+$" "" license "${license}")
  string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " license "${license}")
  file(WRITE ${PROJECT_BINARY_DIR}/doc/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: romtools\n"
       "\n"
       "Files: *\n"
       "Copyright: 2026 the romtools authors\n"
       "License: Expat\n"
       " ${license}\n")
  install(FILES LICENSE ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME romtools)
set(CPACK_PACKAGE_VENDOR "the romtools authors")
set(CPACK_PACKAGE_CONTACT "${ROM_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert Varnix ROM images to plain firmware and back")
set(CPACK_PACKAGE_DESCRIPTION "romdecode checks a Varnix ROM image's header, descrambles every
4096-byte block, verifies each block's running checksum and writes the
plain firmware bytes; romencode packs plain firmware bytes into an image
that romdecode accepts. Both stream the file in constant memory and stop
at the first fault with a distinct exit status. rominfo reports what an
image is and finds every damaged record in it; romrepair gets an image
back from several imperfect dumps of it, verified record by record.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The same bytes from every build of one commit: the members' time, and the
# packages made again where cpack leaves them depending on the machine.
set(CPACK_ROM_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-time.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-again.cmake)
include(CPack)
