#!/bin/sh
# The example units in contrib/systemd pass systemd-analyze verify silently, with ExecStart pointed at
# the built panelshow (verify checks that the command exists), and the system services that keep
# the display (the photo frame, the live panel) score an exposure of at most 2.0 in
# systemd-analyze security; so does the photo frame with the Home Assistant drop-in
# (examples/systemd/mqtt.conf), which opens the network. Skipped where systemd-analyze is not
# installed.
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
# The photo frame with its drop-in: systemd reads UNIT.d/*.conf beside the unit it is given.
with_mqtt=$scratch/with-mqtt
mkdir -p "$with_mqtt/panelshow-slideshow.service.d"
cp "$here/../examples/systemd/mqtt.conf" "$with_mqtt/panelshow-slideshow.service.d/"
for unit in "$here"/../contrib/systemd/*.service; do
    name=$(basename "$unit")
    sed "s|/usr/bin/panelshow|$binary|" "$unit" >"$scratch/$name"
done
cp "$scratch/panelshow-slideshow.service" "$with_mqtt/"
for unit in "$scratch"/*.service "$with_mqtt/panelshow-slideshow.service"; do
    name=${unit#"$scratch/"}
    case $name in
        *-user.service) mode=--user ;;
        *) mode=--system ;;
    esac
    # verify ends with 0 even for a directive it ignores (Restart=sometimes, Type=bogus): it
    # only says so. A unit is sound when verify has nothing to say of it.
    if said=$(XDG_RUNTIME_DIR=$scratch/runtime systemd-analyze "$mode" --man=no verify "$unit" 2>&1) &&
        [ -z "$said" ]; then
        echo "ok: $name"
    else
        echo "FAILED: $name"
        echo "$said"
        status=1
    fi
done
for unit in "$scratch/panelshow-slideshow.service" "$scratch/panelshow-watch.service" \
        "$scratch/panelshow-dashboard.service" \
        "$with_mqtt/panelshow-slideshow.service"; do
    name=${unit#"$scratch/"}
    said=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
    exposure=$(printf '%s\n' "$said" | sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p')
    if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
        echo "ok: $name exposure $exposure"
    else
        echo "FAILED: $name exposure ${exposure:-unknown}, more than 2.0"
        printf '%s\n' "$said" | grep -F '✗' || printf '%s\n' "$said"
        status=1
    fi
done
# The drop-in takes effect: the frame may reach the network, and its password is a credential.
said=$(systemd-analyze security --offline=true "$with_mqtt/panelshow-slideshow.service" 2>&1) || true
if printf '%s\n' "$said" | grep -q '✗ PrivateNetwork=' &&
    printf '%s\n' "$said" | grep -q '✗ RestrictAddressFamilies=~AF_(INET|INET6)'; then
    echo "ok: the drop-in opens the network"
else
    echo "FAILED: the drop-in did not open the network"
    status=1
fi
if ! grep -q '^LoadCredential=mqtt-password:' "$here/../examples/systemd/mqtt.conf" ||
    ! grep -q -- '--mqtt-password-file %d/mqtt-password' "$here/../examples/systemd/mqtt.conf"; then
    echo "FAILED: the drop-in does not pass the password as a credential"
    status=1
fi
# A drop-in's OPTIONS reach the command line: every unit passes them.
for unit in "$scratch"/*.service; do
    if ! grep -q '^Environment=OPTIONS=$' "$unit" || ! grep -q '^ExecStart=.* $OPTIONS ' "$unit"; then
        echo "FAILED: $(basename "$unit") takes no OPTIONS"
        status=1
    fi
done
exit $status
