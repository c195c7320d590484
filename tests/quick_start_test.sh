#!/bin/sh
# The README's quick starts, run as written (their commands are taken from between the
# README's quick-start markers) in a scratch copy of this machine's root, from a folder where
# build/default is this build, on the virtual panel. What needs a running system manager or
# udev daemon is played by stand-ins that check what they are given: systemctl verifies and
# scores the unit it is asked to start, as systemd would load it with its drop-ins.
#   tests/quick_start_test.sh BUILD_DIR SCRATCH_DIR
set -eu
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is not installed"; exit 77; }
# groupadd keeps /etc/gshadow's group, which a user namespace of one user cannot map.
[ "$(id -u)" -eq 0 ] || { echo "the frame's quick start makes a system group: run as root"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
scratch=$(cd "$2" && pwd)/quick-start
rm -rf "$scratch"
mkdir -p "$scratch/clone/build" "$scratch/home"
ln -s "$build" "$scratch/clone/build/default"

# quick_start NAME: the commands of that quick start.
quick_start() {
    awk -v start="<!-- quick-start: $1 -->" '
        $0 == start { inside = 1; next }
        inside && $0 == "<!-- /quick-start -->" { exit }
        inside && !/^```/ { print }' "$here/../README.md"
}
for name in frame python c; do
    quick_start "$name" >"$scratch/$name.sh"
    [ -s "$scratch/$name.sh" ] || { echo "the README has no quick start '$name'" >&2; exit 1; }
done

cat >"$scratch/stand-ins.sh" <<'END'
sudo() { "$@"; }
udevadm() { echo "udevadm $*" >>"$STAND_INS_LOG"; }
systemctl() {
    echo "systemctl $*" >>"$STAND_INS_LOG"
    [ "$1" = enable ] || return 0
    shift
    [ "$1" != --now ] || shift
    said=$(systemd-analyze --system --man=no verify "$1" 2>&1)
    [ -z "$said" ] || { echo "systemctl: $1: $said" >&2; return 1; }
    exposure=$(systemd-analyze security --offline=true "$1" |
        sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p')
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
        { echo "systemctl: $1: exposure $exposure" >&2; return 1; }
    echo "started $1, exposure $exposure" >>"$STAND_INS_LOG"
}
END

# frames LOG: the frames the virtual panel took whole.
frames() { grep -c '^write 64 0003' "$1" || true; }

set +e
"$here/support/scratch_root.sh" "$scratch/root" env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin \
    HOME="$scratch/home" LANG=C.UTF-8 SCRATCH="$scratch" EXAMPLES="$here/../examples" \
    STAND_INS_LOG="$scratch/stand-ins.log" VIRTUAL_PANEL_DIR="$scratch/panel" sh -c '
    set -eu
    cd "$SCRATCH/clone"
    # The frame'"'"'s photos, where the quick start says they are.
    mkdir -p /srv/pictures/2021
    cp "$EXAMPLES/photo.jpg" /srv/pictures/2021/IMG_0001.jpg
    for name in frame python c; do
        echo "== $name"
        VIRTUAL_PANEL_LOG=$SCRATCH/$name.log sh -eu -c ". \"\$1/stand-ins.sh\"; . \"\$1/$name.sh\"" \
            quick-start "$SCRATCH"
    done
    # What the frame would start with: the drop-ins the quick start wrote.
    systemd-analyze --system cat-config systemd/system/panelshow-slideshow.service >"$SCRATCH/unit"
    cat /etc/udev/rules.d/71-panelshow-group.rules >"$SCRATCH/udev-rule"
    stat -c "%a %U" /etc/panelshow/mqtt-password >"$SCRATCH/password-file"'
status=$?
set -e
[ "$status" -ne 77 ] || exit 77
[ "$status" -eq 0 ] || { echo "a quick start failed" >&2; exit 1; }

fail=0
check() {  # check WHAT COMMAND...
    what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
# The frame: its preview (one frame) with the caption; the unit started with its drop-ins.
check "frame: the preview shows one frame" test "$(frames "$scratch/frame.log")" -eq 1
check "frame: the preview's picture is written" test -s "$build/frame.png"
check "frame: the unit was started" grep -q '^started panelshow-slideshow.service, exposure' \
    "$scratch/stand-ins.log"
check "frame: the drop-ins give the folder, the broker and the password file" sh -c "
    grep -qx 'Environment=\"PICTURES=/srv/pictures\"' '$scratch/unit' &&
    grep -q '^Environment=\"OPTIONS=--caption {date} --mqtt mqtt://frame@192.168.1.10 --mqtt-password-file %d/mqtt-password\"' '$scratch/unit' &&
    grep -qx 'IPAddressAllow=192.168.1.10' '$scratch/unit' &&
    grep -qx 'LoadCredential=mqtt-password:/etc/panelshow/mqtt-password' '$scratch/unit'"
check "frame: the password only root reads" test "$(cat "$scratch/password-file")" = "600 root"
check "frame: the group owns the display" grep -q 'GROUP="panelshow", MODE="0660"' "$scratch/udev-rule"
check "python: the dashboard shows one frame" test "$(frames "$scratch/python.log")" -eq 1
check "c: the pkg-config and the CMake builds show one frame each" \
    test "$(frames "$scratch/c.log")" -eq 2
check "nothing went wrong on the panel" sh -c "! grep -h '^error' '$scratch'/*.log"
exit $fail
