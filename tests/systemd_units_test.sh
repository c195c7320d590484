#!/bin/sh
# The example units in contrib/systemd pass systemd-analyze verify, with ExecStart pointed at
# the built panelshow (verify checks that the command exists). Skipped where systemd-analyze is
# not installed.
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
    if XDG_RUNTIME_DIR=$scratch/runtime systemd-analyze "$mode" --man=no verify "$scratch/$name"; then
        echo "ok: $name"
    else
        echo "FAILED: $name"
        status=1
    fi
done
exit $status
