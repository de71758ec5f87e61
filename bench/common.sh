# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the bench scripts share; sourced, after `set -euo pipefail`.

# Ends the run with one line, named after the script.
fail() {
    echo "$(basename "$0" .sh): $*" >&2
    exit 1
}
# Ends the viewer `$1`: asked to, then killed if it is still there after 5 s.
stop() {
    kill "$1" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
# The middle of an odd count of numbers, one a line.
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
