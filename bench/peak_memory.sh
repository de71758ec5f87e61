#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/peak_memory.sh [BUILD_DIR]: the viewer's peak resident set size
# (/usr/bin/time -v) on a 24-megapixel JPEG and on a tiny image, in a private
# Xvfb, each ended by a key press; and the same for loading and filtering
# alone (the load fuzzer's replay runs exactly that path, reading the file
# into memory first). The difference between the two sizes is what one image
# costs. Every wait is bounded, and ends the run with a line that says which.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
build="$(cd "${1:-$root/build}" && pwd)"
"$root/tools/ensure-packages" xvfb xdotool time
work="$(mktemp -d)"
xvfb=""
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

"$build/bench/falloff_bench" --write-jpeg "$work/photo.jpg"
tiny="$root/tests/bad_files/size-negative-height.bmp" # 80 x 72, valid

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 6400x4400x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
read -r -t 20 display <&3 || fail "Xvfb did not start within 20 s"
export DISPLAY=":$display" XDG_RUNTIME_DIR="$work"

peak() { # FILE: kilobytes
    /usr/bin/time -v -o "$work/time" "$build/falloff" "$1" &
    local pid=$!
    local window
    window=$(timeout 60 xdotool search --sync --onlyvisible --name '^test$' | head -n 1) || true
    [ -n "$window" ] || { kill "$pid" 2>/dev/null; fail "no window of the viewer on $1 within 60 s"; }
    sleep 1
    # With no window manager the keys go to the window under the pointer; the
    # viewer centres its window.
    xdotool mousemove --window "$window" 5 5 key a
    for _ in $(seq 200); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill "$pid"
        fail "the viewer did not end on a key within 10 s"
    fi
    wait "$pid" || fail "the viewer on $1 ended with status $?"
    awk '/Maximum resident/ {print $6}' "$work/time"
}
big=$(peak "$work/photo.jpg")
small=$(peak "$tiny")
echo "viewer, 24 MP JPEG (72000000 bytes decoded): ${big} KiB peak; tiny image: ${small} KiB; difference $(( (big - small) / 1024 )) MiB"
alone() { # FILE: kilobytes
    /usr/bin/time -v -o "$work/time" "$build/fuzz/load_replay" "$1" >/dev/null
    awk '/Maximum resident/ {print $6}' "$work/time"
}
big=$(alone "$work/photo.jpg")
small=$(alone "$tiny")
echo "load and filter alone, 24 MP JPEG: ${big} KiB peak; tiny image: ${small} KiB; difference $(( (big - small) / 1024 )) MiB"
