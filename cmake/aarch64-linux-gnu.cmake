# SPDX-License-Identifier: MIT
# Cross build for arm64 (AArch64) Debian with g++-aarch64-linux-gnu: the C
# and C++ runtimes come from the cross compiler, everything else from
# FALLOFF_ARM64_SYSROOT, arm64 packages unpacked by tools/fetch-arm64-sysroot.
# Programs run under qemu-aarch64 (qemu-user), tests and their discovery too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FALLOFF_ARM64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${FALLOFF_ARM64_SYSROOT} /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The unpacked packages' library directories, for the linker to resolve the
# libraries' own dependencies and for the loader at run time. libblas and
# liblapack sit in the directories of Debian's alternatives, whose links a
# package's installation would make.
set(_arm64_libdirs
    ${FALLOFF_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu ${FALLOFF_ARM64_SYSROOT}/lib/aarch64-linux-gnu
    ${FALLOFF_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/blas ${FALLOFF_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/lapack)
foreach(_dir ${_arm64_libdirs})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_dir}")
endforeach()
list(JOIN _arm64_libdirs ":" _arm64_library_path)
# The unpacked packages' architecture's headers (libjpeg's jconfig.h), which
# the compiler looks for only in its own directories.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${FALLOFF_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=${_arm64_library_path})
