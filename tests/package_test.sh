#!/usr/bin/env bash
# package_test.sh BUILD_DIR E2E_TEST VERSION: the installation and the .deb.
#  - cmake --install into a fresh prefix puts the program, the manual page,
#    the desktop entry and the icon where they belong, and Debian's
#    validators accept them;
#  - cpack makes a .deb of that version whose dependencies (computed from the
#    binary) name the OpenCV runtime libraries, and which recommends Qt's
#    Wayland platform;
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
# The entry and the icon it names, in a prefix or in the package's root.
check_entry_and_icon() {
    local entry="$1/share/applications/falloff.desktop"
    desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
    grep -qx 'Exec=falloff %f' "$entry" || fail "Exec does not pass one file"
    grep -qx 'NoDisplay=true' "$entry" || fail "the entry is listed in the menu"
    grep -qx 'Icon=falloff' "$entry" || fail "the entry names no icon falloff"
    for n in 16 32 48 64 128 256; do
        local icon="$1/share/icons/hicolor/${n}x$n/apps/falloff.png"
        file "$icon" | grep -q "PNG image data, $n x $n, 8-bit/color RGBA" || fail "no $n x $n icon: $icon"
    done
}
check_entry_and_icon "$work/prefix"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb="$(ls "$work"/deb/falloff_*.deb)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libopencv-core libopencv-imgcodecs libopencv-highgui libxcb1 libstdc++6; do
    echo "$depends" | grep -q "$lib" || fail "Depends lacks $lib: $depends"
done
recommends="$(dpkg-deb -f "$deb" Recommends)"
echo "$recommends" | grep -qw qtwayland5 || fail "Recommends lacks qtwayland5: $recommends"
dpkg-deb -x "$deb" "$work/root"
[ -x "$work/root/usr/bin/falloff" ] || fail "no usr/bin/falloff in the package"
check_entry_and_icon "$work/root/usr"

FALLOFF_UNDER_TEST="$work/root/usr/bin/falloff" "$e2e" \
    --gtest_filter='Files/Shows.*:Rules/Arguments.*:Files/LoadFailure.*:Environments/NoDisplay.*' --gtest_brief=1
echo "package_test: $(basename "$deb"), Depends: $depends"
