# What `cmake --install` puts on a host, in three components that are also the three Debian
# packages (cmake/package.cmake):
#   server   TavrinServer, its systemd unit and manual page, the operator and protocol documents
#   tools    navquery, navreplay, navbridge, their manual pages, tools.md, bridge.md, the
#            bridge's template unit and an example instance file
#   display  navdisplay, its manual page and display.md
#   log      navlog, its systemd unit, manual page and record.md: the only package with SQLite
#            and libcurl
# Each package's documents folder also gets the licence as a machine-readable copyright file
# and the Debian changelog.
include(GNUInstallDirs)

# Named for the Debian package rather than the project, so that the package's documents land
# where Debian keeps them whatever the prefix.
set(TAVRIN_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/tavrin-server"
    CACHE PATH "Documents of the server, relative to the install prefix")
# systemd reads units from <prefix>/lib/systemd/system for both /usr and /usr/local.
set(TAVRIN_SYSTEMD_UNITDIR "lib/systemd/system"
    CACHE PATH "Where the systemd unit goes, relative to the install prefix")

set(tavrin_packaging_dir ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH tavrin_packaging_dir)
set(tavrin_docs_dir ${CMAKE_CURRENT_LIST_DIR}/../docs)
cmake_path(NORMAL_PATH tavrin_docs_dir)
set(tavrin_man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)

set(tavrin_components server tools)
if(TARGET navdisplay)
  list(APPEND tavrin_components display)
endif()
if(TARGET navlog)
  list(APPEND tavrin_components log)
endif()
set(tavrin_server_docdir ${TAVRIN_DOCDIR})
set(tavrin_tools_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavrin-tools)
set(tavrin_display_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavrin-display)
set(tavrin_log_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavrin-log)

# --- Programs -------------------------------------------------------------------------------

# A daemon's program and its section 8 page go with the system programs; the tools with the
# user commands.
install(TARGETS TavrinServer RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
install(TARGETS navquery navreplay navbridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)
if(TARGET navcast)
  install(TARGETS navcast RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET navdisplay)
  install(TARGETS navdisplay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT display)
endif()
if(TARGET navlog)
  install(TARGETS navlog RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT log)
endif()

# --- Manual pages ---------------------------------------------------------------------------

# Installed compressed, as man-db and Debian expect them; -n keeps the name and time stamp
# out, so the same page always compresses the same.
function(tavrin_gzip_command input output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tavrin_man_dir}
    COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${input} ${output}
    DEPENDS ${input} ${ARGN}
    VERBATIM)
endfunction()

# Each page's SEE ALSO names the rest of the family that this build has.
set(tavrin_man_family TavrinServer)
foreach(tool navquery navreplay navbridge navdisplay navlog navcast)
  if(TARGET ${tool})
    list(APPEND tavrin_man_family ${tool})
  endif()
endforeach()
function(tavrin_configure_page template output self)
  set(entries)
  foreach(page ${tavrin_man_family})
    if(page STREQUAL "TavrinServer")
      set(section 8)
    else()
      set(section 1)
    endif()
    if(NOT page STREQUAL self)
      list(APPEND entries ".BR ${page} (${section})")
    endif()
  endforeach()
  list(JOIN entries ",\n" TAVRIN_SEE_ALSO)
  configure_file(${template} ${output} @ONLY)
endfunction()

# The server's page is written by hand: it has no options to read one from.
tavrin_configure_page(${tavrin_packaging_dir}/man/TavrinServer.8 ${tavrin_man_dir}/TavrinServer.8
                      TavrinServer)
tavrin_gzip_command(${tavrin_man_dir}/TavrinServer.8 ${tavrin_man_dir}/TavrinServer.8.gz)
set(tavrin_compressed_manpages ${tavrin_man_dir}/TavrinServer.8.gz)
install(FILES ${tavrin_man_dir}/TavrinServer.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT server)

# The tools' pages are made from their --help, so they never fall behind it, with the
# examples and cross-references of packaging/man/<tool>.h2m added.
set(tavrin_navquery_summary "ask a navigation data server for its channels and current values")
set(tavrin_navreplay_summary "send recorded or simulated NMEA sentences to a navigation data server")
set(tavrin_navdisplay_summary "serve a live browser display of a navigation data server's values")
set(tavrin_navbridge_summary "pass NMEA sentences from serial lines, TCP and UDP to a navigation data server")
set(tavrin_navquery_component tools)
set(tavrin_navreplay_component tools)
set(tavrin_navbridge_component tools)
set(tavrin_navdisplay_component display)
set(tavrin_navlog_summary "keep a durable record of a navigation data server, export and grade it")
set(tavrin_navlog_component log)
set(tavrin_navcast_summary "publish a navigation data server's ship and vehicle as NMEA 0183 and AIS")
set(tavrin_navcast_component tools)
if(TAVRIN_BUILD_MANPAGES)
  foreach(tool navquery navreplay navbridge navdisplay navlog navcast)
    if(NOT TARGET ${tool})
      continue()
    endif()
    set(page ${tavrin_man_dir}/${tool}.1)
    set(include ${tavrin_man_dir}/${tool}.h2m)
    tavrin_configure_page(${tavrin_packaging_dir}/man/${tool}.h2m ${include} ${tool})
    # help2man runs the program through a shell, unquoted: named from its own folder, a build
    # tree whose path has a space in it does not split it.
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${tavrin_man_dir}
      COMMAND ${HELP2MAN_EXECUTABLE} --no-info --section=1 --version-string=${PROJECT_VERSION}
              --source=tavrin "--name=${tavrin_${tool}_summary}" --include=${include}
              --output=${page} ./$<TARGET_FILE_NAME:${tool}>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${tool}>
      DEPENDS ${tool} ${include}
      COMMENT "Making manual page ${tool}.1 from its --help"
      VERBATIM)
    tavrin_gzip_command(${page} ${page}.gz)
    list(APPEND tavrin_compressed_manpages ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT ${tavrin_${tool}_component})
  endforeach()
endif()
add_custom_target(tavrin_manpages ALL DEPENDS ${tavrin_compressed_manpages})

# --- Documents ------------------------------------------------------------------------------

install(FILES ${tavrin_docs_dir}/protocol.md ${tavrin_docs_dir}/operations.md
        DESTINATION ${tavrin_server_docdir} COMPONENT server)
install(FILES ${tavrin_packaging_dir}/tavrin-firewall.nft DESTINATION ${tavrin_server_docdir}/examples
        COMPONENT server)
install(FILES ${tavrin_docs_dir}/tools.md ${tavrin_docs_dir}/bridge.md
        DESTINATION ${tavrin_tools_docdir} COMPONENT tools)
install(FILES ${tavrin_packaging_dir}/navbridge-gyro.example
        DESTINATION ${tavrin_tools_docdir}/examples RENAME navbridge-gyro COMPONENT tools)
if(TARGET navcast)
  install(FILES ${tavrin_docs_dir}/cast.md DESTINATION ${tavrin_tools_docdir} COMPONENT tools)
endif()
if(TARGET navdisplay)
  install(FILES ${tavrin_docs_dir}/display.md ${tavrin_docs_dir}/display.png
          DESTINATION ${tavrin_display_docdir} COMPONENT display)
endif()
if(TARGET navlog)
  install(FILES ${tavrin_docs_dir}/record.md DESTINATION ${tavrin_log_docdir} COMPONENT log)
endif()

# The licence, the changelog compressed as Debian keeps it and lintian's overrides, in every
# package.
set(tavrin_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${tavrin_changelog}
  COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${tavrin_packaging_dir}/debian/changelog
          ${tavrin_changelog}
  DEPENDS ${tavrin_packaging_dir}/debian/changelog
  VERBATIM)
add_custom_target(tavrin_changelog ALL DEPENDS ${tavrin_changelog})
foreach(component ${tavrin_components})
  install(FILES ${tavrin_packaging_dir}/debian/copyright ${tavrin_changelog}
          DESTINATION ${tavrin_${component}_docdir} COMPONENT ${component})
  install(FILES ${tavrin_packaging_dir}/debian/lintian/tavrin-${component}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endforeach()

# --- The systemd unit -----------------------------------------------------------------------

# The unit names the installed program by its full path, which is only known when installing:
# /usr/local for a plain `cmake --install`, /usr inside the Debian package. So the unit is
# written from its template at install time, with the prefix then in force.
set(tavrin_unit_code [[
  foreach(dir sbindir bindir docdir unitdir)
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
  endforeach()
  set(TAVRIN_FULL_SBINDIR "${sbindir}")
  set(TAVRIN_FULL_BINDIR "${bindir}")
  set(TAVRIN_FULL_DOCDIR "${docdir}")
  # One staging folder per destination, so a package build and a plain install never share one.
  string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  configure_file("${template}" "${staging}/${destination}/${unit}" @ONLY)
  file(INSTALL DESTINATION "${unitdir}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${staging}/${destination}/${unit}")
]])
# tavrin_install_unit(<unit> <documents folder> <component>)
function(tavrin_install_unit unit docdir component)
  install(CODE "
    set(template \"${tavrin_packaging_dir}/${unit}.in\")
    set(unit \"${unit}\")
    set(sbindir \"${CMAKE_INSTALL_SBINDIR}\")
    set(bindir \"${CMAKE_INSTALL_BINDIR}\")
    set(docdir \"${docdir}\")
    set(unitdir \"${TAVRIN_SYSTEMD_UNITDIR}\")
    set(staging \"${CMAKE_CURRENT_BINARY_DIR}/unit\")
  " CODE "${tavrin_unit_code}" COMPONENT ${component})
endfunction()
tavrin_install_unit(tavrin-server.service ${tavrin_server_docdir} server)
# The bridge's template unit, one instance per instrument, written the same way.
tavrin_install_unit(navbridge@.service ${tavrin_tools_docdir} tools)
if(TARGET navlog)
  tavrin_install_unit(navlog.service ${tavrin_log_docdir} log)
endif()
if(TARGET navcast)
  tavrin_install_unit(navcast.service ${tavrin_tools_docdir} tools)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
