#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# package_test.sh BUILD_DIR E2E_TEST VERSION SOURCE_DIR: the installation and
# the .deb.
#  - cmake --install into a fresh prefix puts the program, the manual page,
#    the changelog and copyright file, the desktop entry and the icon where
#    they belong, Debian's validators (and mandoc) accept them, and the
#    prefix's desktop database and icon cache know the entry and the icon;
#    under DESTDIR neither is made;
#  - the installed program is hardened (hardening-check);
#  - the deb target makes a .deb of that version whose dependencies (computed from the
#    binary) name the OpenCV runtime libraries, and which recommends Qt's
#    Wayland platform; lintian (pedantic) finds in it only the placeholder
#    maintainer (the build's default: the run mode of program_build_test.sh
#    shows it silent with a real one);
#  - the binary unpacked from the .deb passes the real-window checks.
set -euo pipefail
build="$1" e2e="$2" version="$3" source_dir="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/falloff share/man/man1/falloff.1.gz share/applications/falloff.desktop share/doc/falloff/copyright \
    share/doc/falloff/changelog.gz; do
    [ -f "$work/prefix/$f" ] || fail "cmake --install did not install $f"
done
# "Open with" and the icon work at once after a source install: the prefix's
# desktop database lists the entry for JPEG, the icon cache exists. A staged
# install (DESTDIR, as packagers and the deb target do) makes neither.
grep -q '^image/jpeg=.*falloff.desktop' "$work/prefix/share/applications/mimeinfo.cache" \
    || fail "the prefix's desktop database does not offer falloff for JPEG"
[ -s "$work/prefix/share/icons/hicolor/icon-theme.cache" ] || fail "no icon cache in the prefix"
# (The prefix's folders exist, so that caches made there by mistake show.)
mkdir -p "$work/usr/share/applications" "$work/usr/share/icons/hicolor"
DESTDIR="$work/staged" cmake --install "$build" --prefix "$work/usr" >/dev/null
[ -f "$work/staged$work/usr/bin/falloff" ] || fail "DESTDIR install: no bin/falloff in $work/staged$work/usr"
staged_caches="$(find "$work/staged" "$work/usr" -name mimeinfo.cache -o -name icon-theme.cache 2>/dev/null)" || true
[ -z "$staged_caches" ] || fail "a DESTDIR install made $staged_caches"
# Hardened as Debian's hardening=+all builds, by default, in what applies to
# this architecture: control-flow protection is x86-64's, branch protection
# (BTI and PAC) arm64's, and a hardening-check that knows of one is told not
# to ask for it elsewhere. The control-flow protection note needs every
# object to have it, the C library's start files too: where they have none
# (Debian 12's), the program's own objects are checked for it instead.
hardening=(hardening-check)
hardening_help="$(hardening-check --help 2>&1)" || true
[ "$(uname -m)" = x86_64 ] || hardening+=(--nocfprotection)
if [ "$(uname -m)" != aarch64 ] && [[ "$hardening_help" == *--nobranchprotection* ]]; then
    hardening+=(--nobranchprotection)
fi
if [ "$(uname -m)" = x86_64 ]; then
    if ! readelf -n "$(g++ -print-file-name=Scrt1.o)" | grep -q 'x86 feature: IBT, SHSTK'; then
        hardening+=(--nocfprotection)
        for o in "$build"/CMakeFiles/falloff.dir/src/main.cpp.o "$build"/CMakeFiles/radial_falloff.dir/src/filter/*.o; do
            readelf -n "$o" | grep -q 'x86 feature: IBT, SHSTK' || fail "$o is not built with -fcf-protection"
        done
    fi
fi
"${hardening[@]}" "$work/prefix/bin/falloff" || fail "hardening-check: the program is not hardened"
# The copyright file's licence is LICENSE's; the changelog's newest entry is
# this version's.
diff <(sed -n '/^ Permission/,$p' "$work/prefix/share/doc/falloff/copyright" | sed -e 's/^ //' -e 's/^\.$//') \
    <(sed -n '/^Permission/,$p' "$source_dir/LICENSE") || fail "the copyright file's licence is not LICENSE's"
changelog_version="$(zcat "$work/prefix/share/doc/falloff/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
[ "$changelog_version" = "$version" ] || fail "the changelog's newest version is $changelog_version, not $version"
mandoc_lint="$(zcat "$work/prefix/share/man/man1/falloff.1.gz" | mandoc -Tlint 2>&1)" || true
[ -z "$mandoc_lint" ] || fail "mandoc -Tlint: $mandoc_lint"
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
    # Every type a name the MIME database knows: a file manager matches the
    # type it gives a file against these names.
    local type
    for type in $(sed -n 's/^MimeType=//p' "$entry" | tr ';' ' '); do
        grep -qx "$type" /usr/share/mime/types || fail "the MIME database has no type $type"
    done
    for n in 16 32 48 64 128 256; do
        local icon="$1/share/icons/hicolor/${n}x$n/apps/falloff.png"
        file "$icon" | grep -q "PNG image data, $n x $n, 8-bit/color RGBA" || fail "no $n x $n icon: $icon"
    done
}
check_entry_and_icon "$work/prefix"

cmake --build "$build" --target deb >/dev/null
deb="$(ls "$build"/falloff_*.deb)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libopencv-core libopencv-imgcodecs libopencv-highgui libxcb1 libstdc++6; do
    echo "$depends" | grep -q "$lib" || fail "Depends lacks $lib: $depends"
done
recommends="$(dpkg-deb -f "$deb" Recommends)"
echo "$recommends" | grep -qw qtwayland5 || fail "Recommends lacks qtwayland5: $recommends"
# The default maintainer is a placeholder, which lintian names (in the
# Maintainer field and the changelog's signature), and nothing else; a real
# one, and lintian says nothing.
lintian="$(lintian -EvIL +pedantic "$deb" 2>&1 | grep -v '^running with root privileges')" || true
if grep -qx 'FALLOFF_MAINTAINER:STRING=the falloff authors <falloff@localhost>' "$build/CMakeCache.txt"; then
    tags="$(echo "$lintian" | cut -d' ' -f1-4 | tr '\n' '|')"
    [ "$tags" = "E: falloff: bogus-mail-host Maintainer|E: falloff: bogus-mail-host-in-debian-changelog falloff@localhost|" ] \
        || fail "lintian -EvIL +pedantic, with the placeholder maintainer: $lintian"
else
    [ -z "$lintian" ] || fail "lintian -EvIL +pedantic: $lintian"
fi
dpkg-deb -x "$deb" "$work/root"
[ -x "$work/root/usr/bin/falloff" ] || fail "no usr/bin/falloff in the package"
check_entry_and_icon "$work/root/usr"

FALLOFF_UNDER_TEST="$work/root/usr/bin/falloff" "$e2e" \
    --gtest_filter='Files/Shows.*:Rules/Arguments.*:Files/LoadFailure.*:Environments/NoDisplay.*' --gtest_brief=1
echo "package_test: $(basename "$deb"), Depends: $depends"
