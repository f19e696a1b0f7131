# Debian 12's armhf libraries, cpp-httplib among them, are built with a 32-bit
# time_t, and cpp-httplib takes time_t in its API (the time-out setters), so a
# caller built with _TIME_BITS=64 does not link against it. Code that calls
# cpp-httplib (the test suite and the demo server; the kiosk never links it)
# must then use the library's own time_t. Which one it is, is found out by
# linking a call both ways; on amd64 both are the same and nothing changes.
include(CheckCXXSourceCompiles)

function(vantry_match_httplib_time_t target httplib_target)
  if(NOT DEFINED VANTRY_HTTPLIB_TIME_T)
    set(probe "#include <httplib.h>\nint main() { httplib::Server s; s.set_keep_alive_timeout(1); }")
    set(CMAKE_REQUIRED_LIBRARIES ${httplib_target})
    set(CMAKE_REQUIRED_QUIET ON)
    set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
    check_cxx_source_compiles("${probe}" VANTRY_HTTPLIB_LINKS_TIME64)
    set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64)
    check_cxx_source_compiles("${probe}" VANTRY_HTTPLIB_LINKS_DEFAULT_TIME)
    if(VANTRY_HTTPLIB_LINKS_TIME64)
      set(kind "64")
    elseif(VANTRY_HTTPLIB_LINKS_DEFAULT_TIME)
      set(kind "platform default")
    else()
      set(kind "unknown")
    endif()
    message(STATUS "cpp-httplib's time_t: ${kind}")
    set(VANTRY_HTTPLIB_TIME_T "${kind}" CACHE INTERNAL "time_t that cpp-httplib was built with")
  endif()
  if(VANTRY_HTTPLIB_TIME_T STREQUAL "platform default")
    target_compile_options(${target} PRIVATE -U_TIME_BITS)
  endif()
endfunction()
