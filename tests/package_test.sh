#!/usr/bin/env bash
# package_test.sh BUILD_DIR E2E_TEST VERSION: the installation and the .deb.
#  - cmake --install into a fresh prefix puts the program, the manual page and
#    the desktop entry where they belong, and Debian's validators accept both;
#  - cpack makes a .deb of that version whose dependencies (computed from the
#    binary) name the OpenCV runtime libraries;
#  - the binary unpacked from the .deb passes the real-window checks.
set -euo pipefail
build="$1" e2e="$2" version="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/falloff share/man/man1/falloff.1.gz share/applications/falloff.desktop; do
    [ -f "$work/prefix/$f" ] || fail "cmake --install did not install $f"
done
warnings="$(MANWIDTH=80 man --warnings -E UTF-8 -l "$work/prefix/share/man/man1/falloff.1.gz" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man --warnings: $warnings"
lexgrog "$work/prefix/share/man/man1/falloff.1.gz" | grep -q 'falloff - show an image' || fail "lexgrog finds no NAME line"
zcat "$work/prefix/share/man/man1/falloff.1.gz" | grep -q "falloff $version" || fail "the manual does not show $version"
desktop-file-validate "$work/prefix/share/applications/falloff.desktop" || fail "desktop-file-validate"
grep -qx 'Exec=falloff %f' "$work/prefix/share/applications/falloff.desktop" || fail "Exec does not pass one file"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb="$(ls "$work"/deb/falloff_*.deb)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libopencv-core libopencv-imgcodecs libopencv-highgui libxcb1 libstdc++6; do
    echo "$depends" | grep -q "$lib" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -x "$deb" "$work/root"
[ -x "$work/root/usr/bin/falloff" ] || fail "no usr/bin/falloff in the package"
desktop-file-validate "$work/root/usr/share/applications/falloff.desktop" || fail "packaged desktop entry"

FALLOFF_UNDER_TEST="$work/root/usr/bin/falloff" "$e2e" \
    --gtest_filter='Files/Shows.*:Rules/Arguments.*:Files/LoadFailure.*:Environments/NoDisplay.*' --gtest_brief=1
echo "package_test: $(basename "$deb"), Depends: $depends"
