#!/bin/sh
# The example units in contrib/systemd pass systemd-analyze verify silently, with ExecStart pointed at
# the built panelshow (verify checks that the command exists), and the system services that keep
# the display (the photo frame, the live panel) score an exposure of at most 2.0 in
# systemd-analyze security. Skipped where systemd-analyze is not installed.
#   tests/systemd_units_test.sh BUILD_DIR SCRATCH_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=$(cd "$1" && pwd)/panelshow
mkdir -p "$2"
scratch=$(cd "$2" && pwd)/systemd-units
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is not installed"; exit 77; }
rm -rf "$scratch"
mkdir -p "$scratch/runtime"
chmod 700 "$scratch/runtime"
status=0
for unit in "$here"/../contrib/systemd/*.service; do
    name=$(basename "$unit")
    sed "s|/usr/bin/panelshow|$binary|" "$unit" >"$scratch/$name"
    case $name in
        *-user.service) mode=--user ;;
        *) mode=--system ;;
    esac
    # verify ends with 0 even for a directive it ignores (Restart=sometimes, Type=bogus): it
    # only says so. A unit is sound when verify has nothing to say of it.
    if said=$(XDG_RUNTIME_DIR=$scratch/runtime systemd-analyze "$mode" --man=no verify "$scratch/$name" 2>&1) &&
        [ -z "$said" ]; then
        echo "ok: $name"
    else
        echo "FAILED: $name"
        echo "$said"
        status=1
    fi
done
for name in panelshow-slideshow.service panelshow-watch.service panelshow-dashboard.service; do
    said=$(systemd-analyze security --offline=true "$scratch/$name" 2>&1) || true
    exposure=$(printf '%s\n' "$said" | sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p')
    if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
        echo "ok: $name exposure $exposure"
    else
        echo "FAILED: $name exposure ${exposure:-unknown}, more than 2.0"
        printf '%s\n' "$said" | grep -F '✗' || printf '%s\n' "$said"
        status=1
    fi
done
exit $status
