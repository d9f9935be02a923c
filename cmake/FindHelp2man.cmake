# help2man, found like a package so that a build can be told to do without it
# (-DCMAKE_DISABLE_FIND_PACKAGE_Help2man=ON) the same way as without any library.
find_program(HELP2MAN_EXECUTABLE help2man)
mark_as_advanced(HELP2MAN_EXECUTABLE)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Help2man REQUIRED_VARS HELP2MAN_EXECUTABLE)
