#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/sway_two_outputs.sh [FALLOFF] [OTHER] [ROUNDS]: time from the command
# to the final picture on a Wayland desktop of two outputs of different
# sizes: sway headless (pixman, as nobody when run as root), 1920x1080 and
# 1280x1024 side by side, a 6000x4000 photo (bench/time_to_picture draws
# it), the focus on the larger, then on the smaller. The viewer is fitted
# first to the smaller and learns which output it is on only once its
# window is there; on the larger the final window is 1500x1000, on the
# smaller 1264x843. The end is sway's tree showing the viewer's window at
# that size (polled with swaymsg, good to about 5 ms). With OTHER (another
# build) the rounds alternate between the two; prints the medians and the
# ratios OTHER / FALLOFF. Every wait is bounded: sway that does not start, a
# window that does not reach its size, a viewer that does not end, each ends
# the run with a line that says which.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"
falloff="${1:-$root/build/falloff}"
other="${2:-}"
rounds="${3:-9}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"
"$root/build/bench/time_to_picture" --photos "$work" --photo=6000x4000
photo="$work/photo-6000x4000.jpg"

# swaymsg, given a few seconds for its answer.
msg() {
    timeout 5 swaymsg "$@"
}

run=(env)
if [ "$(id -u)" = 0 ]; then
    run=(setpriv --reuid=65534 --regid=65534 --clear-groups env)
fi
mkdir -m 700 "$work/sway" "$work/viewer"
[ "$(id -u)" = 0 ] && chown 65534:65534 "$work/sway"
printf 'xwayland disable\noutput HEADLESS-1 mode 1920x1080 position 0 0\n' >"$work/config"
export SWAYSOCK="$work/sway/ipc"
WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 XDG_RUNTIME_DIR="$work/sway" \
    WAYLAND_DISPLAY= DISPLAY= "${run[@]}" sway --config "$work/config" >/dev/null 2>&1 &
started=false
for _ in $(seq 200); do
    [ -S "$work/sway/wayland-1" ] && msg -t get_outputs >/dev/null 2>&1 && started=true && break
    sleep 0.05
done
$started || fail "sway did not answer within 10 s"
msg create_output >/dev/null || fail "sway did not make a second output"
msg output HEADLESS-2 mode 1280x1024 position 1920 0 >/dev/null || fail "sway did not size the second output"

# Milliseconds from the start of `$1` to sway's tree showing its window at
# `$2` (WIDTHxHEIGHT), within 30 s.
final() {
    local viewer="$1" w="${2%x*}" h="${2#*x}" start now
    start=$(date +%s%N)
    XDG_RUNTIME_DIR="$work/viewer" WAYLAND_DISPLAY="$work/sway/wayland-1" XDG_SESSION_TYPE=wayland DISPLAY= \
        "$viewer" "$photo" >/dev/null 2>&1 &
    local pid=$!
    until msg -t get_tree | tr -d ' \n' | grep "\"window_rect\":{\"x\":[0-9]*,\"y\":[0-9]*,\"width\":$w,\"height\":$h}" >/dev/null; do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" && status=0 || status=$?
            fail "$viewer ended (status $status) before its window was $2"
        fi
        if (($(date +%s%N) - start > 30000000000)); then
            stop "$pid"
            fail "no $2 window of $viewer within 30 s"
        fi
        sleep 0.002
    done
    now=$(date +%s%N)
    echo $(((now - start) / 1000000))
    stop "$pid"
}
for focus in "HEADLESS-1 1500x1000" "HEADLESS-2 1264x843"; do
    msg focus output "${focus% *}" >/dev/null || fail "sway did not focus ${focus% *}"
    : >"$work/a"; : >"$work/b"
    for ((i = 0; i < rounds; i++)); do
        final "$falloff" "${focus#* }" >>"$work/a"
        [ -n "$other" ] && final "$other" "${focus#* }" >>"$work/b"
    done
    a=$(median <"$work/a")
    line="focus on ${focus% *}, median of $rounds, ms to the final ${focus#* } window: $a"
    if [ -n "$other" ]; then
        b=$(median <"$work/b")
        line="$line; other $b, ratio $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b / a}')"
    fi
    echo "$line"
done
