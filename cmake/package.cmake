# The Debian packages, built by CPack from the install components: `cpack -G DEB` in a build
# folder, or the `package` target. Each lands in that build folder as
# <package>_<version>-<release>_<arch>.deb:
#   tavrin-server   the server alone, for a log host; needs only the C and C++ libraries
#   tavrin-tools    navquery, navreplay and navbridge, with the bridge's template unit
#   tavrin-display  navdisplay
#   tavrin-log      navlog, with SQLite and libcurl, which no other package needs
set(TAVRIN_PACKAGE_MAINTAINER "Tavrin navigation maintainers <navigation@tavrin.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAVRIN_PACKAGE_MAINTAINER}")
# Strip only what goes into the packages; the build folder keeps its symbols.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${tavrin_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE tavrin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps works out each package's libraries from its programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The changelog's newest entry must be this version, or the packages would claim a history
# they do not have.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/changelog tavrin_changelog_head
     LIMIT_COUNT 1)
if(NOT tavrin_changelog_head MATCHES "^tavrin \\(${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}\\) ")
  message(WARNING "packaging/debian/changelog does not begin with an entry for "
                  "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}: add one before packaging")
endif()

# Descriptions: the first line is the summary; Debian wants the rest wrapped, and CPack keeps
# these line ends.
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tavrin-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_DESCRIPTION [[
navigation data server for a research ship and its ROV
Takes NMEA 0183 sentences from the ship's GPS and gyro compass on UDP
port 38002 and the vehicle's position and depth on UDP port 20289, and
answers queries on UDP port 8080 with a header of 26 channel names or
one status record of their current values.

The package installs the server, a confined systemd unit (not enabled
on install), its manual page and the operator and protocol documents.
Read /usr/share/doc/tavrin-server/operations.md and set up the firewall
before enabling the service: anyone who reaches its ports can inject
positions or query it.]])
# stdbuf, which the unit runs the server under, is in coreutils, which every system has.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "tavrin-tools, tavrin-display")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavrin-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION [[
command-line companions of the Tavrin navigation data server
navquery asks a server for its channel names and current values and
prints them once or at an interval, as a table, CSV or JSON lines; with
a maximum data age it serves as a monitoring check. navreplay sends
recorded NMEA 0183 log files, or a simulated ship and diving vehicle,
to a server's input ports, to exercise it without a ship. navbridge
feeds a server from real instruments: it reads NMEA 0183 from serial
lines, TCP streams, UDP ports or standard input, checks each sentence,
maps its talker and sends it on one sentence a datagram; its template
unit navbridge@.service runs one confined instance per instrument.
navcast publishes the ship and the vehicle as NMEA 0183 for chart
programs, video overlays and data hubs: the ship's own sentences, the
vehicle as an AIS target and a tracked target, KP and DCC along a route,
over TCP, UDP or a serial line; navcast.service runs it confined.

The tools talk to the server over UDP and need not run on its host.]])
# The template unit's scripts: systemd reloaded on install, upgrade and removal, running
# instances restarted on upgrade and stopped on removal, their enable links dropped on purge.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/tavrin-tools/postinst
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/tavrin-tools/prerm
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/tavrin-tools/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS tavrin-server)

set(CPACK_DEBIAN_DISPLAY_PACKAGE_NAME tavrin-display)
set(CPACK_DEBIAN_DISPLAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DISPLAY_DESCRIPTION [[
live browser display of a Tavrin navigation data server
navdisplay polls a navigation data server and serves a page showing the
ship and the vehicle: a plan view with both tracks, the vehicle's depth
against time, every channel with its unit, and the age of the data. The
page is compiled into the program and needs no network beyond the
server and the browser.]])
set(CPACK_DEBIAN_DISPLAY_PACKAGE_SUGGESTS "tavrin-server, tavrin-log")

set(CPACK_DEBIAN_LOG_PACKAGE_NAME tavrin-log)
set(CPACK_DEBIAN_LOG_PACKAGE_SECTION net)
set(CPACK_DEBIAN_LOG_DESCRIPTION [[
durable cruise record of a Tavrin navigation data server
navlog polls a navigation data server and keeps every reply in one
SQLite file per UTC day, committed every second, so that a crash or a
power cut loses at most the last second. It exports any range as GPX,
GeoJSON, CSV or a tab-separated navigation table, grades the record's
quality per source, and delivers the rows ashore to InfluxDB through a
durable outbox that rides out a thin or broken link.

The package installs navlog, a confined systemd unit (not enabled on
install), its manual page and record.md.]])
set(CPACK_DEBIAN_LOG_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_LOG_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/tavrin-log/postinst
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/tavrin-log/prerm
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/tavrin-log/postrm)
set(CPACK_DEBIAN_LOG_PACKAGE_SUGGESTS "tavrin-server, sqlite3, gpsbabel")

# Source archives are not made here; the repository is the source.
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")

include(CPack)
