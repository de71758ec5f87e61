# SPDX-License-Identifier: MIT
# Hardened by default, as Debian's hardening=+all builds a package: the
# fortified C library calls, the stack protector, stack clash protection,
# control-flow protection on x86-64, a position-independent executable, and
# full RELRO with immediate binding. Each flag is added only when the
# compiler or linker takes it, and only when the packager's own flags
# (CMAKE_CXX_FLAGS, CXXFLAGS, LDFLAGS) say nothing of its kind: a packager's
# choice, -fno-stack-protector or -D_FORTIFY_SOURCE=3 say, stands as given.
# The filter's exactness flags (-ffp-contract=off -fno-fast-math) are its
# target's and come after these on the command line.
option(FALLOFF_HARDENING "Build with the hardening flags Debian's hardening=+all gives" ON)
if(NOT FALLOFF_HARDENING OR FALLOFF_SANITIZE OR FALLOFF_FUZZ)
  # The sanitizers bring their own checks, and the fortified calls would hide
  # the accesses they intercept.
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

string(TOUPPER "${CMAKE_BUILD_TYPE}" falloff_build_type)
set(falloff_packager_compile_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${falloff_build_type}}")
set(falloff_packager_link_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${falloff_build_type}}")

# falloff_harden(NAME KIND_REGEX FLAG...): FLAG... as compile options, when the
# packager's compile flags match nothing of KIND_REGEX and the compiler takes
# them (a compiler that warns about a flag it ignores is taken as refusing it).
function(falloff_harden name kind)
  if(falloff_packager_compile_flags MATCHES "${kind}")
    message(STATUS "Hardening: ${name} left to the packager's flags")
    return()
  endif()
  set(CMAKE_REQUIRED_QUIET ON)
  string(REPLACE ";" " " flags "${ARGN}")
  check_cxx_compiler_flag("${flags}" FALLOFF_TAKES_${name})
  if(FALLOFF_TAKES_${name})
    add_compile_options(${ARGN})
  endif()
endfunction()

# falloff_harden_link(NAME KIND_REGEX FLAG [EXECUTABLES]): the same for one
# linker flag, on every target that links, or only on the executables.
function(falloff_harden_link name kind flag)
  if(falloff_packager_link_flags MATCHES "${kind}")
    message(STATUS "Hardening: ${name} left to the packager's flags")
    return()
  endif()
  check_linker_flag(CXX "${flag}" FALLOFF_TAKES_${name})
  if(NOT FALLOFF_TAKES_${name})
    return()
  endif()
  if("EXECUTABLES" IN_LIST ARGN)
    add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${flag}>")
  else()
    add_link_options(${flag})
  endif()
endfunction()

# The fortified calls need optimisation (glibc warns without it), so only in
# the optimised configurations; and not where the compiler already defines
# _FORTIFY_SOURCE itself (Ubuntu's g++ does), which a second definition would
# only contradict.
if(NOT falloff_packager_compile_flags MATCHES "_FORTIFY_SOURCE")
  set(CMAKE_REQUIRED_FLAGS -O2)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("#ifdef _FORTIFY_SOURCE
#error predefined
#endif
int main() { return 0; }" FALLOFF_FORTIFY_NOT_PREDEFINED)
  unset(CMAKE_REQUIRED_FLAGS)
  if(FALLOFF_FORTIFY_NOT_PREDEFINED)
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
else()
  message(STATUS "Hardening: _FORTIFY_SOURCE left to the packager's flags")
endif()
falloff_harden(STACK_PROTECTOR "-f(no-)?stack-protector" -fstack-protector-strong)
falloff_harden(STACK_CLASH "-f(no-)?stack-clash-protection" -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  falloff_harden(CF_PROTECTION "-f(no-)?cf-protection" -fcf-protection)
endif()
falloff_harden(FORMAT "-W(no-)?(error=)?format-security" -Wformat -Werror=format-security)

# A position-independent executable: -fPIE on every object (all of them end
# up in executables, or in the tests' preloaded modules, which CMake compiles
# with -fPIC after it; CMAKE_POSITION_INDEPENDENT_CODE would give the static
# libraries -fPIC, whose calls between global functions g++ may then neither
# inline nor bind locally), and -pie where an executable is linked: a shared
# object linked with -pie as well has a program's start files and no main.
# Debian's g++ does both by default.
falloff_harden(PIE "-f(no-)?(pie|PIE|pic|PIC)( |$)" -fPIE)
if(FALLOFF_TAKES_PIE)
  falloff_harden_link(PIE_LINK "(^| )-(no-)?pie( |$)|(^| )-static( |$)" -pie EXECUTABLES)
endif()
falloff_harden_link(RELRO "-z,?(no)?relro" "LINKER:-z,relro")
falloff_harden_link(BINDNOW "-z,?(now|lazy)" "LINKER:-z,now")
