# Debian's build flags for release and package builds: the compiler and linker flags a Debian
# package of the distribution gets (dpkg-buildflags with every hardening feature: the strong stack
# protector, FORTIFY, format checks, full RELRO with immediate binding; PIE is the compiler's and
# CMake's default here). Stack-clash and control-flow protection are added where this system's
# dpkg-buildflags does not hand them out yet (dpkg before 1.22 knows neither feature) and the
# compiler takes them.
#
# Test builds (the dev preset) leave this off: FORTIFY needs an optimised build, and the
# sanitizer presets bring their own instrumentation.

option(KV_DEBIAN_BUILD_FLAGS "Compile and link with Debian's build flags (dpkg-buildflags, all hardening)" OFF)
if(NOT KV_DEBIAN_BUILD_FLAGS)
  return()
endif()

find_program(KV_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT KV_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "KV_DEBIAN_BUILD_FLAGS needs dpkg-buildflags (Debian package dpkg-dev)")
endif()

function(kv_debian_flag out name)
  # Run from the source folder: the file-prefix map it hands out then names the sources ".".
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${KV_DPKG_BUILDFLAGS} --get ${name}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed (${status})")
  endif()
  separate_arguments(value UNIX_COMMAND "${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

kv_debian_flag(kv_cppflags CPPFLAGS)
kv_debian_flag(kv_cflags CFLAGS)
kv_debian_flag(kv_cxxflags CXXFLAGS)
kv_debian_flag(kv_ldflags LDFLAGS)

include(CheckCXXCompilerFlag)
foreach(extra -fstack-clash-protection -fcf-protection)
  if(NOT extra IN_LIST kv_cxxflags)
    string(MAKE_C_IDENTIFIER "KV_HAS${extra}" has)
    check_cxx_compiler_flag(${extra} ${has})
    if(${has})
      list(APPEND kv_cflags ${extra})
      list(APPEND kv_cxxflags ${extra})
    endif()
  endif()
endforeach()

add_compile_options("$<$<COMPILE_LANGUAGE:C>:${kv_cppflags};${kv_cflags}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${kv_cppflags};${kv_cxxflags}>")
add_link_options(${kv_ldflags})
# Executables are position independent as well, not only their objects.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
list(JOIN kv_cxxflags " " kv_shown)
list(JOIN kv_ldflags " " kv_shown_ld)
message(STATUS "Debian build flags: ${kv_cppflags} ${kv_shown}; linker: ${kv_shown_ld}")
