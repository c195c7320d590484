#!/bin/sh
# Draws the README's pictures of the three themes (docs/dashboard-*.png) on the virtual panel,
# their values read from the recorded /proc and /sys of an AMD desktop (tests/dashboard-trees):
# a first sample of the tree, then its later counters written over it, so that the rates and
# the processor's use have two samples to go by.
#   scripts/dashboard-pictures.sh [BUILD_DIR]   (default build/release)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/release}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for theme in system system-landscape clock; do
    tree=$work/$theme-tree
    cp -r "$here/tests/dashboard-trees/amd-desktop" "$tree"
    snapshot=$work/$theme.png
    # Written over in place: the sampler keeps the files open, as the kernel's.
    LC_ALL=C.UTF-8 HOST_PROC=$tree/proc HOST_SYS=$tree/sys VIRTUAL_PANEL_DIR=$work/panel-$theme \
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
