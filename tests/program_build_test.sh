#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# program_build_test.sh SOURCE_DIR BUILD_DIR CXX MODE: a clean copy of the
# sources is configured and built, with the compiler CXX of the build in
# BUILD_DIR (the one that runs this test), the way others build it.
#
#  run       as tools/run does on a machine with only the program's own build
#            packages (build_packages in tools/build-packages): what only the
#            tests and the benchmark use (GoogleTest, Google Benchmark, XTEST)
#            and the CMake files of libopencv-dev, the all-modules OpenCV
#            package, are made unfindable. Run without a display, the program
#            loads the sample and says in one line that it cannot show it.
#            Built in another folder under umask 002, its .deb is byte for
#            byte the one BUILD_DIR makes; given a maintainer and a home page,
#            lintian (pedantic) has nothing to say about it.
#  packager  with a packager's CMAKE_CXX_FLAGS, on a machine with Google
#            Benchmark but without libxext-dev (so without XTEST and XInput,
#            which need it): the configure passes, warnings the code has (a
#            new compiler's new warning) do not stop the build, and
#            -ffp-contract=fast there does not reach the filter, which gets no
#            fused multiply-add; the packager's choice of stack protector and
#            of lazy binding stands against the hardening the build adds.
#  debian    the program built Release with Debian's dpkg-buildflags
#            (hardening=+all: _FORTIFY_SOURCE and the rest) and warnings as
#            errors. (The tests, the benchmark and the tools are built with
#            the build's own hardening, _FORTIFY_SOURCE included, and warnings
#            as errors in tools/test; building them all again here cost some
#            2.5 minutes of a two-core run.)
set -euo pipefail
source_dir="$1" outer_build="$2" cxx="$3" mode="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
    echo "program_build_test $mode: $*" >&2
    exit 1
}

mkdir "$work/src"
if [ "$mode" = run ]; then
    # The package of the build that runs this test, made under the usual
    # umask, and then this build under a builder's umask that differs.
    mkdir "$work/outer-deb"
    (umask 022 && cmake --build "$outer_build" --target deb >/dev/null && cp "$outer_build"/falloff_*.deb "$work/outer-deb/") \
        || fail "the package target failed in $outer_build"
    umask 002
fi
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
build="$work/src/build"

options=(-DCMAKE_CXX_COMPILER="$cxx")
expected=()
targets=(--target falloff)
if [ "$mode" = run ]; then
    shopt -s nullglob
    opencv_config_dirs=(/usr/lib/*/cmake/opencv4 /lib/*/cmake/opencv4 /usr/lib/cmake/opencv4 /usr/share/opencv4)
    options+=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
        -DX11_Xtst_INCLUDE_PATH=OFF -DX11_Xtst_LIB=OFF # set to "not there", so never searched
        "-DCMAKE_IGNORE_PATH=$(IFS=';' && echo "${opencv_config_dirs[*]}")")
    expected=('Found OpenCV: .*found components: core imgcodecs imgproc highgui' 'the benchmark is not built'
        'the tests are not built')
    options+=(-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON) # the package then builds only what it holds
    # The package's maintainer and home page as the outer build has them.
    for variable in FALLOFF_MAINTAINER FALLOFF_HOMEPAGE; do
        options+=("-D$(grep "^$variable:" "$outer_build/CMakeCache.txt")")
    done
    targets+=(manual)
elif [ "$mode" = packager ]; then
    flags="-O2 -ffp-contract=fast -Wpadded -Wcast-align=strict -fstack-protector-all"
    [ "$(uname -m)" != x86_64 ] || flags+=" -mfma"
    options+=("-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,lazy")
    for hidden in Xext Xtst Xi; do
        options+=("-DX11_${hidden}_INCLUDE_PATH=OFF" "-DX11_${hidden}_LIB=OFF")
    done
    [ -z "$(find /usr/lib /usr/share -path '*/cmake/benchmark/benchmarkConfig.cmake' -print -quit)" ] \
        || expected=('bench/time_to_picture is not built')
else
    # As debhelper passes them: CMake reads no CPPFLAGS, so they go with
    # CXXFLAGS. Worked out in the copy, whose folder they name.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    flags="$(cd "$work/src" && dpkg-buildflags --get CXXFLAGS) $(cd "$work/src" && dpkg-buildflags --get CPPFLAGS)"
    options+=("-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
        -DFALLOFF_WERROR=ON)
fi

cmake -S "$work/src" -B "$build" -DCMAKE_BUILD_TYPE=Release "${options[@]}" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configure failed"; }
for line in "${expected[@]}"; do
    grep -q "$line" "$work/configure.log" || { cat "$work/configure.log"; fail "configure did not say: $line"; }
done
cmake --build "$build" "${targets[@]}" -j2 >"$work/build.log" 2>&1 \
    || { tail -n 60 "$work/build.log"; fail "the build failed"; }

if [ "$mode" = debian ]; then
    grep -qF -- "$flags" "$build/compile_commands.json" || fail "Debian's flags did not reach the compiler"
    # The fortified calls at level 2 or more: dpkg-buildflags asks for 2, and
    # a compiler that defines the macro itself (Ubuntu's g++, 3) keeps its own.
    fortify="$(echo | "$cxx" $flags -O2 -dM -E -x c++ - | sed -n 's/^#define _FORTIFY_SOURCE //p')"
    [ "${fortify:-0}" -ge 2 ] || fail "Debian's flags give _FORTIFY_SOURCE=${fortify:-nothing}, not 2 or more"
    echo "program_build_test debian: the program built with \"$flags\" and -Werror"
    exit 0
fi

if [ "$mode" = run ]; then
    status=0
    (cd "$work/src" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./build/falloff) 2>"$work/stderr" || status=$?
    [ "$status" -eq 1 ] || fail "without a display the program ended with $status, not 1: $(cat "$work/stderr")"
    [ "$(wc -l <"$work/stderr")" -eq 1 ] || fail "without a display the program printed: $(cat "$work/stderr")"

    # The same package from another folder and umask.
    cmake --build "$build" --target deb >"$work/deb.log" 2>&1 || { cat "$work/deb.log"; fail "the package target failed"; }
    outer_deb="$(ls "$work"/outer-deb/falloff_*.deb)" deb="$(ls "$build"/falloff_*.deb)"
    if ! cmp "$outer_deb" "$deb"; then
        for d in "$outer_deb" "$deb"; do ar tv "$d"; dpkg-deb -c "$d"; done
        fail "the .deb built in $work/src under umask 002 differs from the one of $outer_build"
    fi

    # A packager's maintainer and home page, and lintian is silent.
    cmake "$build" "-DFALLOFF_MAINTAINER=Pat Packager <pat@example.org>" \
        -DFALLOFF_HOMEPAGE=https://example.org/falloff >/dev/null || fail "reconfigure failed"
    cmake --build "$build" "${targets[@]}" >/dev/null || fail "the rebuild failed"
    cmake --build "$build" --target deb >/dev/null || fail "the package target failed with a maintainer"
    [ "$(dpkg-deb -f "$deb" Homepage)" = https://example.org/falloff ] || fail "no Homepage in the package"
    tags="$(lintian -EvIL +pedantic "$deb" 2>&1 | grep -v '^running with root privileges')" || true
    [ -z "$tags" ] || fail "lintian -EvIL +pedantic with a maintainer and a home page: $tags"
    echo "program_build_test run: built without the test packages; without a display: $(cat "$work/stderr");" \
        "under umask 002 elsewhere the same .deb; lintian clean with a maintainer and a home page"
    exit 0
fi

grep -q 'warning:' "$work/build.log" || fail "the flags raised no warning, so this shows nothing: choose others"
# The filter's compile command: the target's -ffp-contract=off after the
# packager's -ffp-contract=fast (the last one counts).
command="$(grep -o '"command": "[^"]*radial_falloff.dir/src/filter/radial_falloff.cpp[^"]*"' "$build/compile_commands.json")"
[[ "$command" == *-ffp-contract=fast*-ffp-contract=off* ]] || fail "the filter is compiled with: $command"
[[ "$command" != *-fstack-protector-strong* ]] || fail "the packager's -fstack-protector-all is overridden: $command"
! grep -q 'z,now' "$build/CMakeFiles/falloff.dir/link.txt" || fail "the packager's -z lazy is overridden"
if [ "$(uname -m)" = x86_64 ]; then
    fused="$(objdump -d "$build/CMakeFiles/radial_falloff.dir/src/filter/radial_falloff.cpp.o" | grep -cE 'vfn?m(add|sub)')" || true
    [ "$fused" -eq 0 ] || fail "the filter has $fused fused multiply-add instructions"
fi
echo "program_build_test packager: built with \"$flags\", warnings and all, without libxext-dev;" \
    "the filter has no fused multiply-add"
