# The hardening Debian builds its packages with (dpkg-buildflags with hardening=+all), for every
# program of this build: buffer overflow checks in the C library's string and memory
# functions, stack protectors, read-only relocations resolved at start-up, and
# position-independent executables, so that address space layout randomisation covers the
# programs too.
include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE tavrin_pie_message LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# Fortification works only on optimised code and warns otherwise; the sanitizers check the
# same calls themselves and do not combine with it.
if(NOT TAVRIN_SANITIZE)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
