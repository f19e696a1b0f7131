# The project's build options and the one way a project library is made.
#
# Every target of the tree carries the same options through vantry_options:
# the libraries made by vantry_add_library pass them on to whatever links them,
# and executables link the target themselves. The 64-bit definitions must be
# the same in every translation unit, since time_t and off_t cross library
# boundaries; the sanitizers must cover every object and every link.

add_library(vantry_options INTERFACE)
# 64-bit file offsets and time everywhere, so a 32-bit board keeps correct
# scan times past 2038 and large files.
target_compile_definitions(vantry_options INTERFACE _FILE_OFFSET_BITS=64 _TIME_BITS=64)
target_compile_options(vantry_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                                -Wno-psabi)
# Warnings stop the build only where we ask for it (our scripts and CI): a
# packager's compiler may warn where ours does not, and that must not keep
# the kiosk from building.
if(VANTRY_WERROR)
  target_compile_options(vantry_options INTERFACE -Werror)
endif()
if(VANTRY_SANITIZE STREQUAL "address")
  target_compile_options(vantry_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=all)
  target_link_options(vantry_options INTERFACE -fsanitize=address,undefined)
elseif(VANTRY_SANITIZE STREQUAL "thread")
  target_compile_options(vantry_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vantry_options INTERFACE -fsanitize=thread)
elseif(NOT VANTRY_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VANTRY_SANITIZE must be empty, 'address' or 'thread'")
endif()

# utf8proc, looked up once for the whole tree.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET GLOBAL libutf8proc)

# vantry_add_library(<name> [SOURCES <file>...] [INCLUDE <dir>]
#                    [PUBLIC_DEPS <target>...] [PRIVATE_DEPS <target>...])
#
# Makes a static library from SOURCES, or a header-only one without them.
# INCLUDE (default: include) is the one directory of headers the library
# owns; it is the only one it exports, so a consumer sees the headers of the
# libraries it links and no others.
function(vantry_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "INCLUDE" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vantry_add_library(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_INCLUDE)
    set(arg_INCLUDE include)
  endif()
  if(arg_SOURCES)
    add_library(${name} STATIC ${arg_SOURCES})
    target_include_directories(${name} PUBLIC ${arg_INCLUDE})
    target_link_libraries(${name} PUBLIC vantry_options ${arg_PUBLIC_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
  else()
    if(arg_PRIVATE_DEPS)
      message(FATAL_ERROR "vantry_add_library(${name}): a header-only library has no private deps")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${arg_INCLUDE})
    target_link_libraries(${name} INTERFACE vantry_options ${arg_PUBLIC_DEPS})
  endif()
endfunction()
