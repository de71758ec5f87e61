#!/usr/bin/env bash
# program_build_test.sh SOURCE_DIR: the build tools/run makes on a machine
# with only the program's own build packages (build_packages in
# tools/build-packages). A clean copy of the sources is configured the way
# tools/run configures it, with what only the tests and the benchmark use
# (GoogleTest, Google Benchmark, XTEST) and the CMake files of libopencv-dev,
# the all-modules OpenCV package, made unfindable; then the program is built.
# Run without a display, it loads the sample and says in one line that it
# cannot show it.
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
    echo "program_build_test: $*" >&2
    exit 1
}

mkdir "$work/src"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -

shopt -s nullglob
opencv_config_dirs=(/usr/lib/*/cmake/opencv4 /lib/*/cmake/opencv4 /usr/lib/cmake/opencv4 /usr/share/opencv4)
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DX11_Xtst_INCLUDE_PATH=OFF -DX11_Xtst_LIB=OFF # set to "not there", so never searched
    "-DCMAKE_IGNORE_PATH=$(IFS=';' && echo "${opencv_config_dirs[*]}")")

cmake -S "$work/src" -B "$work/src/build" -DCMAKE_BUILD_TYPE=Release "${hidden[@]}" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configure failed without the test packages"; }
for expected in 'Found OpenCV: .*found components: core imgcodecs highgui' 'the benchmark is not built' \
    'the tests are not built'; do
    grep -q "$expected" "$work/configure.log" || { cat "$work/configure.log"; fail "configure did not say: $expected"; }
done
cmake --build "$work/src/build" --target falloff -j2 >"$work/build.log" 2>&1 \
    || { cat "$work/build.log"; fail "the program did not build without the test packages"; }

status=0
(cd "$work/src" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./build/falloff) 2>"$work/stderr" || status=$?
[ "$status" -eq 1 ] || fail "without a display the program ended with $status, not 1: $(cat "$work/stderr")"
[ "$(wc -l <"$work/stderr")" -eq 1 ] || fail "without a display the program printed: $(cat "$work/stderr")"
echo "program_build_test: built without the test packages; without a display: $(cat "$work/stderr")"
