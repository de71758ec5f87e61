#!/usr/bin/env bash
# program_build_test.sh SOURCE_DIR MODE: a clean copy of the sources is
# configured and the program built the way others build it.
#
#  run       as tools/run does on a machine with only the program's own build
#            packages (build_packages in tools/build-packages): what only the
#            tests and the benchmark use (GoogleTest, Google Benchmark, XTEST)
#            and the CMake files of libopencv-dev, the all-modules OpenCV
#            package, are made unfindable. Run without a display, the program
#            loads the sample and says in one line that it cannot show it.
#  packager  with a packager's CMAKE_CXX_FLAGS: warnings the code has (a new
#            compiler's new warning) do not stop the build, and -ffp-contract=fast
#            there does not reach the filter, which gets no fused multiply-add.
set -euo pipefail
source_dir="$1" mode="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
    echo "program_build_test $mode: $*" >&2
    exit 1
}

mkdir "$work/src"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
build="$work/src/build"

if [ "$mode" = run ]; then
    shopt -s nullglob
    opencv_config_dirs=(/usr/lib/*/cmake/opencv4 /lib/*/cmake/opencv4 /usr/lib/cmake/opencv4 /usr/share/opencv4)
    options=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
        -DX11_Xtst_INCLUDE_PATH=OFF -DX11_Xtst_LIB=OFF # set to "not there", so never searched
        "-DCMAKE_IGNORE_PATH=$(IFS=';' && echo "${opencv_config_dirs[*]}")")
    expected=('Found OpenCV: .*found components: core imgcodecs imgproc highgui' 'the benchmark is not built'
        'the tests are not built')
else
    flags="-O2 -ffp-contract=fast -Wpadded -Wcast-align=strict"
    [ "$(uname -m)" != x86_64 ] || flags+=" -mfma"
    options=("-DCMAKE_CXX_FLAGS=$flags")
    expected=()
fi

cmake -S "$work/src" -B "$build" -DCMAKE_BUILD_TYPE=Release "${options[@]}" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configure failed"; }
for line in "${expected[@]}"; do
    grep -q "$line" "$work/configure.log" || { cat "$work/configure.log"; fail "configure did not say: $line"; }
done
cmake --build "$build" --target falloff -j2 >"$work/build.log" 2>&1 \
    || { cat "$work/build.log"; fail "the program did not build"; }

if [ "$mode" = run ]; then
    status=0
    (cd "$work/src" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./build/falloff) 2>"$work/stderr" || status=$?
    [ "$status" -eq 1 ] || fail "without a display the program ended with $status, not 1: $(cat "$work/stderr")"
    [ "$(wc -l <"$work/stderr")" -eq 1 ] || fail "without a display the program printed: $(cat "$work/stderr")"
    echo "program_build_test run: built without the test packages; without a display: $(cat "$work/stderr")"
    exit 0
fi

grep -q 'warning:' "$work/build.log" || fail "the flags raised no warning, so this shows nothing: choose others"
# The filter's compile command: the target's -ffp-contract=off after the
# packager's -ffp-contract=fast (the last one counts).
command="$(grep -o '"command": "[^"]*radial_falloff.dir/src/filter/radial_falloff.cpp[^"]*"' "$build/compile_commands.json")"
[[ "$command" == *-ffp-contract=fast*-ffp-contract=off* ]] || fail "the filter is compiled with: $command"
if [ "$(uname -m)" = x86_64 ]; then
    fused="$(objdump -d "$build/CMakeFiles/radial_falloff.dir/src/filter/radial_falloff.cpp.o" | grep -cE 'vfn?m(add|sub)')" || true
    [ "$fused" -eq 0 ] || fail "the filter has $fused fused multiply-add instructions"
fi
echo "program_build_test packager: built with \"$flags\", warnings and all; the filter has no fused multiply-add"
