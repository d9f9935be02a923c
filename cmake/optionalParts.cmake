# The parts of the build beyond the server and the dependency-free tools. Each has an option
# that is AUTO by default: built when what it needs is found, skipped otherwise with one status
# line naming the Debian packages that would enable it. ON demands the part (configuring fails,
# naming what is missing); OFF leaves it out. The server, navquery and navreplay need only a
# C++20 compiler, so a plain `cmake -S . -B build && cmake --build build` always gives them.

# tavrin_optional_part(<option> <description>)
#   Declares the option. The part's finding code runs next, then tavrin_decide_part().
function(tavrin_optional_part option description)
  set(${option} AUTO CACHE STRING "${description}: AUTO (when found), ON (required) or OFF")
  set_property(CACHE ${option} PROPERTY STRINGS AUTO ON OFF)
endfunction()

# tavrin_decide_part(<option> <part name> [MISSING <what> <debian package> ...])
#   Sets TAVRIN_BUILD_<option without TAVRIN_> in the caller to ON or OFF. MISSING lists, as
#   pairs, each dependency that was not found and the Debian package that provides it.
function(tavrin_decide_part option part)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "MISSING")
  string(REPLACE "TAVRIN_" "TAVRIN_BUILD_" result ${option})
  string(TOUPPER "${${option}}" wanted)
  # Also in the cache, for the scripts that check a build folder.
  set(${result} OFF CACHE INTERNAL "Whether this build has the part of ${option}")

  if(NOT ${option})
    message(STATUS "${part}: not built (${option}=${${option}})")
    set(${result} OFF PARENT_SCOPE)
    return()
  endif()
  if(NOT arg_MISSING)
    set(${result} ON PARENT_SCOPE)
    set(${result} ON CACHE INTERNAL "Whether this build has the part of ${option}")
    return()
  endif()

  set(missing)
  set(packages)
  while(arg_MISSING)
    list(POP_FRONT arg_MISSING what package)
    list(APPEND missing ${what})
    list(APPEND packages ${package})
  endwhile()
  list(JOIN missing ", " missing)
  list(REMOVE_DUPLICATES packages)
  list(JOIN packages " " packages)
  if(wanted STREQUAL "AUTO")
    message(STATUS "${part}: skipped, ${missing} not found (Debian: apt-get install ${packages})")
    set(${result} OFF PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${option}=${${option}} but ${part} cannot be built: ${missing} not "
                        "found. Install the Debian package(s) ${packages}, or set ${option} "
                        "to AUTO or OFF.")
  endif()
endfunction()

# tavrin_find(<package> <what> <debian package> [find_package arguments...])
#   Looks for <package> quietly; when it is not found, adds <what> and the Debian package that
#   provides it to `missing`.
macro(tavrin_find package what debian)
  find_package(${package} ${ARGN} QUIET)
  if(NOT ${package}_FOUND)
    list(APPEND missing "${what}" "${debian}")
  endif()
endmacro()

# --- Tests: GoogleTest ----------------------------------------------------------------------
tavrin_optional_part(TAVRIN_TESTS "Build the tests")
set(missing)
if(TAVRIN_TESTS)
  tavrin_find(GTest GoogleTest libgtest-dev)
endif()
tavrin_decide_part(TAVRIN_TESTS "tests" MISSING ${missing})

# --- The live display: nlohmann-json (its web server is its own) ---------------------------
tavrin_optional_part(TAVRIN_DISPLAY "Build the live browser display, navdisplay")
set(missing)
if(TAVRIN_DISPLAY)
  tavrin_find(nlohmann_json "nlohmann-json >= 3.11" nlohmann-json3-dev 3.11)
endif()
tavrin_decide_part(TAVRIN_DISPLAY "display (navdisplay)" MISSING ${missing})

# --- Benchmarks: Google Benchmark -----------------------------------------------------------
tavrin_optional_part(TAVRIN_BENCHMARKS "Build the benchmarks")
set(missing)
if(TAVRIN_BENCHMARKS)
  tavrin_find(benchmark "Google Benchmark" libbenchmark-dev)
endif()
tavrin_decide_part(TAVRIN_BENCHMARKS "benchmarks" MISSING ${missing})

# --- The tools' manual pages: help2man ------------------------------------------------------
tavrin_optional_part(TAVRIN_MANPAGES "Make the companion tools' manual pages")
set(missing)
if(TAVRIN_MANPAGES)
  tavrin_find(Help2man help2man help2man)
endif()
tavrin_decide_part(TAVRIN_MANPAGES "tool manual pages" MISSING ${missing})
unset(missing)

# --- The cruise record, navlog: SQLite for the day files, libcurl for delivery ashore --------
tavrin_optional_part(TAVRIN_LOG "Build the cruise record, navlog")
set(missing)
if(TAVRIN_LOG)
  tavrin_find(SQLite3 "SQLite 3" libsqlite3-dev)
  tavrin_find(CURL libcurl libcurl4-openssl-dev)
endif()
tavrin_decide_part(TAVRIN_LOG "cruise record (navlog)" MISSING ${missing})
unset(missing)

# --- The NMEA publisher, navcast: GeographicLib for its geodesy ------------------------------
tavrin_optional_part(TAVRIN_CAST "Build the NMEA publisher, navcast")
set(missing)
if(TAVRIN_CAST)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(GeographicLib QUIET IMPORTED_TARGET geographiclib)
  endif()
  if(NOT GeographicLib_FOUND)
    list(APPEND missing GeographicLib libgeographiclib-dev)
  endif()
endif()
tavrin_decide_part(TAVRIN_CAST "NMEA publisher (navcast)" MISSING ${missing})
unset(missing)
