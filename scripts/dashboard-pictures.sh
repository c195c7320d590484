#!/bin/sh
# Draws the README's pictures of the three themes (docs/dashboard-*.png) on the virtual panel,
# their values read from the recorded /proc and /sys of an AMD desktop (tests/dashboard-trees):
# a first sample of the tree, then its later counters written over it, so that the rates and
# the processor's use have two samples to go by. The clock and the root disk's space are fixed
# too (a build with the tests' hooks, as build/release is), so each drawing is the same.
#   scripts/dashboard-pictures.sh [BUILD_DIR]   (default build/release)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/release}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "2026-06-12 09:41:00" >"$work/clock"
for theme in system system-landscape clock; do
    tree=$work/$theme-tree
    cp -r "$here/tests/dashboard-trees/amd-desktop" "$tree"
    snapshot=$work/$theme.png
    # Written over in place: the sampler keeps the files open, as the kernel's.
    LC_ALL=C.UTF-8 TZ=UTC PANELSHOW_TEST_CLOCK_FILE=$work/clock \
        PANELSHOW_TEST_DISK_SPACE="4096 122070312 48828125 42724609" \
        HOST_PROC=$tree/proc HOST_SYS=$tree/sys VIRTUAL_PANEL_DIR=$work/panel-$theme \
        VIRTUAL_PANEL_SNAPSHOT=$snapshot "$build/virtual-panel" "$build/panelshow" \
        --dashboard "$here/themes/$theme.toml" 2>"$work/$theme.err" &
    run=$!
    sleep 1
    (cd "$tree/later" && find . -type f) | while read -r file; do
        cat "$tree/later/$file" >"$tree/$file"
    done
    # The second sample (at the themes' two seconds) drawn, before a third finds no change.
    sleep 2.5
    kill "$run"
    wait "$run" || true
    cp "$snapshot" "$here/docs/dashboard-$theme.png"
    echo "docs/dashboard-$theme.png"
done
