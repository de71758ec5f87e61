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
# ratios OTHER / FALLOFF.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
falloff="${1:-$root/build/falloff}"
other="${2:-}"
rounds="${3:-9}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"
"$root/build/bench/time_to_picture" --photos "$work"
photo="$work/photo-6000x4000.jpg"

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
for _ in $(seq 200); do
    [ -S "$work/sway/wayland-1" ] && swaymsg -t get_outputs >/dev/null 2>&1 && break
    sleep 0.05
done
swaymsg create_output >/dev/null
swaymsg output HEADLESS-2 mode 1280x1024 position 1920 0 >/dev/null

# Milliseconds from the start of `$1` to sway's tree showing its window at
# `$2` (WIDTHxHEIGHT).
final() {
    local viewer="$1" w="${2%x*}" h="${2#*x}" start now
    start=$(date +%s%N)
    XDG_RUNTIME_DIR="$work/viewer" WAYLAND_DISPLAY="$work/sway/wayland-1" XDG_SESSION_TYPE=wayland DISPLAY= \
        "$viewer" "$photo" >/dev/null 2>&1 &
    local pid=$!
    until swaymsg -t get_tree | tr -d ' \n' | grep -q "\"window_rect\":{\"x\":[0-9]*,\"y\":[0-9]*,\"width\":$w,\"height\":$h}"; do
        sleep 0.002
    done
    now=$(date +%s%N)
    echo $(((now - start) / 1000000))
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}
# The middle of an odd count of numbers, one a line.
median() {
    local sorted
    sorted=$(sort -n)
    sed -n "$((($(wc -l <<<"$sorted") + 1) / 2))p" <<<"$sorted"
}
for focus in "HEADLESS-1 1500x1000" "HEADLESS-2 1264x843"; do
    swaymsg focus output "${focus% *}" >/dev/null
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
