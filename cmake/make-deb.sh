#!/bin/sh
# SPDX-License-Identifier: MIT
# make-deb.sh BUILD_DIR EPOCH: writes BUILD_DIR/falloff_VERSION_ARCH.deb from
# a stripped install of BUILD_DIR staged in a folder of its own, with the
# control fields of BUILD_DIR/deb-control, the shared libraries' packages as
# dpkg-shlibdeps finds them for its Depends, and md5sums. Every file is dated
# SOURCE_DATE_EPOCH, or else EPOCH, and owned by root (dpkg-deb
# --root-owner-group): the package is the same bytes from the same sources
# whatever the folder, the builder or the umask (the install gives every
# file and folder its mode).
set -eu
build="$1"
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$2}"
export SOURCE_DATE_EPOCH
work="$(mktemp -d "$build/deb.XXXXXX")"
trap 'rm -rf "$work"' EXIT
root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr --strip >/dev/null
mkdir -m 755 "$root/DEBIAN"

# dpkg-shlibdeps reads the packages' symbols files from the folder it runs
# in, which must hold a debian/control.
mkdir -p "$work/debian"
: >"$work/debian/control"
binaries="$(find "$root/usr" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' sh {} \; -print | sort)"
# shellcheck disable=SC2086 # one argument a binary; no path here has a space
(cd "$work" && dpkg-shlibdeps -O $binaries) >"$work/substvars"
shlibs="$(sed -n 's/^shlibs:Depends=//p' "$work/substvars")"

# The control file: the fields given (empty ones left out), Depends on the
# shared libraries' packages, the architecture and the installed size (KiB).
size="$(du -sk --apparent-size "$root/usr" | cut -f1)"
{
    sed -e '/^#/d' -e '/^[A-Za-z-]*: *$/d' -e '/^Description:/,$d' "$build/deb-control"
    echo "Depends: $shlibs"
    echo "Architecture: $(dpkg --print-architecture)"
    echo "Installed-Size: $size"
    sed -n '/^Description:/,$p' "$build/deb-control"
} >"$root/DEBIAN/control"
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

version="$(sed -n 's/^Version: //p' "$root/DEBIAN/control")"
deb="$build/falloff_${version}_$(dpkg --print-architecture).deb"
# Built beside and then renamed: two builds at once each leave a whole one.
dpkg-deb --root-owner-group --build "$root" "$work/deb" >/dev/null
mv -f "$work/deb" "$deb"
echo "$deb"
