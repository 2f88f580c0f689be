# Where `cmake --install` and the package put everything but the binary,
# whose rule stands beside its target in src/CMakeLists.txt.
include(GNUInstallDirs)

# Manual pages: the project version goes into their title lines, and they
# are installed compressed, as man(1) reads them and Debian ships them.
find_program(VANTREL_GZIP gzip)
set(vantrel_man_build_dir ${PROJECT_BINARY_DIR}/man)
set(vantrel_man_outputs)
foreach(page IN ITEMS vantrel.1 vantrel.conf.5)
  string(REGEX MATCH "[0-9]+$" section ${page})
  set(page_file ${vantrel_man_build_dir}/${page})
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${page_file} @ONLY)
  if(VANTREL_GZIP)
    # -n keeps the name and time out of the header, so that two builds of
    # one source give the same bytes.
    add_custom_command(
      OUTPUT ${page_file}.gz
      COMMAND ${VANTREL_GZIP} -9 -n -k -f ${page_file}
      DEPENDS ${page_file}
      COMMENT "Compressing manual page ${page}"
      VERBATIM)
    set(page_file ${page_file}.gz)
  endif()
  list(APPEND vantrel_man_outputs ${page_file})
  install(FILES ${page_file} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(vantrel_man_pages ALL DEPENDS ${vantrel_man_outputs})

# The documents Debian's policy asks of every package, in
# /usr/share/doc/vantrel: the copyright file in the machine-readable format,
# made from LICENSE so that the two cannot differ, and the changelog,
# compressed as the man pages are.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE vantrel_license)
if(NOT vantrel_license MATCHES "Copyright \\(c\\) ([^\n]+)\n+(.+)$")
  message(FATAL_ERROR "LICENSE: no copyright line followed by the license text")
endif()
set(vantrel_copyright "${CMAKE_MATCH_1}")
# The format's continuation lines: each line indented by one blank, an empty
# one written as " .".
string(STRIP "${CMAKE_MATCH_2}" vantrel_license_text)
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" vantrel_license_text "${vantrel_license_text}")
string(REPLACE "\n" "\n " vantrel_license_text " ${vantrel_license_text}")
set(vantrel_doc_build_dir ${PROJECT_BINARY_DIR}/doc)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${vantrel_doc_build_dir}/copyright @ONLY)

set(vantrel_changelog ${vantrel_doc_build_dir}/changelog)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${vantrel_changelog} COPYONLY)
if(VANTREL_GZIP)
  add_custom_command(
    OUTPUT ${vantrel_changelog}.gz
    COMMAND ${VANTREL_GZIP} -9 -n -k -f ${vantrel_changelog}
    DEPENDS ${vantrel_changelog}
    COMMENT "Compressing the changelog"
    VERBATIM)
  set(vantrel_changelog ${vantrel_changelog}.gz)
endif()
add_custom_target(vantrel_changelog ALL DEPENDS ${vantrel_changelog})
install(FILES ${vantrel_doc_build_dir}/copyright ${vantrel_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# An example, enabled nowhere: the operator copies it to /etc/systemd/system
# and lists the addresses of the configuration in it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vantrel.socket
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The example configuration and the systemd unit name absolute paths, so
# their places are worked out when installing, from the prefix given then
# (cmake --install --prefix, or /usr inside the package), not from the one
# given when configuring. The configuration follows the rule of
# GNUInstallDirs: /etc for the prefixes / and /usr, /etc/opt/NAME for
# /opt/NAME, PREFIX/etc for any other. The unit goes where Debian's own
# packages put theirs, /lib/systemd/system, for the prefixes / and /usr,
# and to PREFIX/lib/systemd/system for any other. The unit keeps the paths of
# packaging/vantrel.service for /usr and is rewritten for any other prefix,
# so that a unit installed under /usr/local starts that installation's
# binary with that installation's configuration.
set(vantrel_install_files [=[
  set(vantrel_etc "@CMAKE_INSTALL_SYSCONFDIR@")
  if(NOT IS_ABSOLUTE "${vantrel_etc}")
    if(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
      set(vantrel_etc "/${vantrel_etc}")
    elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/(.+)$")
      set(vantrel_etc "/${vantrel_etc}/opt/${CMAKE_MATCH_1}")
    else()
      set(vantrel_etc "${CMAKE_INSTALL_PREFIX}/${vantrel_etc}")
    endif()
  endif()
  # The binary's own rule (src/CMakeLists.txt) puts it into bin/.
  set(vantrel_bin "${CMAKE_INSTALL_PREFIX}/bin/vantrel")
  set(vantrel_conf "${vantrel_etc}/vantrel/vantrel.conf")
  foreach(path IN ITEMS vantrel_bin vantrel_conf)
    string(REGEX REPLACE "//+" "/" ${path} "${${path}}")
  endforeach()
  set(vantrel_mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(vantrel_units "/lib/systemd/system")
  else()
    set(vantrel_units "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()

  # A configuration already there is the operator's: a later install keeps
  # it, as the package's conffile is kept on upgrade.
  if(EXISTS "$ENV{DESTDIR}${vantrel_conf}")
    message(STATUS "Keeping: $ENV{DESTDIR}${vantrel_conf}")
  else()
    file(INSTALL DESTINATION "${vantrel_etc}/vantrel" TYPE FILE ${vantrel_mode}
         FILES "@PROJECT_SOURCE_DIR@/vantrel.conf")
  endif()

  file(READ "@PROJECT_SOURCE_DIR@/packaging/vantrel.service" vantrel_unit)
  string(REPLACE "/usr/bin/vantrel" "${vantrel_bin}" vantrel_unit "${vantrel_unit}")
  string(REPLACE "/etc/vantrel/vantrel.conf" "${vantrel_conf}" vantrel_unit "${vantrel_unit}")
  file(WRITE "@PROJECT_BINARY_DIR@/packaging/vantrel.service" "${vantrel_unit}")
  file(INSTALL DESTINATION "${vantrel_units}" TYPE FILE ${vantrel_mode}
       FILES "@PROJECT_BINARY_DIR@/packaging/vantrel.service")
]=])
string(CONFIGURE "${vantrel_install_files}" vantrel_install_files @ONLY)
install(CODE "${vantrel_install_files}")
