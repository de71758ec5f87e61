#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/wm_launch.sh [FALLOFF] [ROUNDS]: time from the command to the viewer's
# window mapped at its picture's size (200x150), under openbox and under
# fluxbox side by side (rounds alternate between them), each on a private
# 1920x1080 Xvfb; prints the medians and their ratio. fluxbox says it answers
# _NET_REQUEST_FRAME_EXTENTS and never does: a wait for the answer would show
# here (an image this small waits for none). Polls with xwininfo every few
# milliseconds, so figures are good to about 5 ms; the poll has a cost of its
# own, which a bare Xlib client mapping the same window shows. Every wait is
# bounded: a server that does not start, a window that does not come, a
# viewer that does not end, each ends the run with a line that says which.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
falloff="${1:-$root/build/falloff}"
rounds="${2:-11}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
python3 - "$work/picture.png" <<'PY'
import struct, sys, zlib
w, h = 200, 150
raw = b''.join(b'\0' + bytes((x * 7 + y) % 256 for x in range(w * 3)) for y in range(h))
chunk = lambda t, d: struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
                              + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
PY

declare -A display
for wm in openbox fluxbox; do
    mkfifo "$work/fd-$wm"
    Xvfb -displayfd 7 -screen 0 1920x1080x24 -nolisten tcp -noreset 7>"$work/fd-$wm" >/dev/null 2>&1 &
    read -r -t 20 n <"$work/fd-$wm" || fail "Xvfb for $wm did not start within 20 s"
    display[$wm]=":$n"
    mkdir -p "$work/home-$wm"
    DISPLAY=":$n" HOME="$work/home-$wm" dbus-run-session "$wm" >/dev/null 2>&1 &
done
sleep 2

# Milliseconds from the start of the viewer to its window mapped at 200x150,
# within 30 s.
launch() {
    local d="$1" start now
    start=$(date +%s%N)
    DISPLAY="$d" XDG_RUNTIME_DIR="$work" "$falloff" "$work/picture.png" >/dev/null 2>&1 &
    local pid=$!
    while :; do
        if DISPLAY="$d" xwininfo -name test 2>/dev/null | tr -s ' ' | grep 'Width: 200' >/dev/null &&
            DISPLAY="$d" xwininfo -name test 2>/dev/null | grep 'IsViewable' >/dev/null; then
            break
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" && status=0 || status=$?
            fail "$falloff ended (status $status) before its window was mapped on $d"
        fi
        if (($(date +%s%N) - start > 30000000000)); then
            stop "$pid"
            fail "no 200x150 window of $falloff on $d within 30 s"
        fi
        sleep 0.002
    done
    now=$(date +%s%N)
    stop "$pid"
    echo $(((now - start) / 1000000))
}
for ((i = 0; i < rounds; i++)); do
    for wm in openbox fluxbox; do
        launch "${display[$wm]}" >>"$work/$wm"
    done
done
o=$(median <"$work/openbox"); f=$(median <"$work/fluxbox")
echo "median of $rounds, ms to the window mapped at the picture's size: openbox $o, fluxbox $f, ratio $(awk -v f="$f" -v o="$o" 'BEGIN {printf "%.2f", f / o}')"
