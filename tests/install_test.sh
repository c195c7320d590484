#!/bin/sh
# cmake --install puts exactly what a user needs where the system looks for it.
#   install_test.sh BUILD_DIR SCRATCH_DIR
set -eu
build=$1
stage=$2/install-stage
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" >/dev/null

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
rules=$(sed -n 's/^PANELSHOW_UDEV_RULES_DIR:PATH=//p' "$build/CMakeCache.txt")
completions=$(sed -n 's/^PANELSHOW_BASH_COMPLETION_DIR:PATH=//p' "$build/CMakeCache.txt")
case $completions in
    /*) ;;
    *) completions=$prefix/$completions ;;
esac
units=$stage$prefix/lib/systemd
expected=$(printf '%s\n' "$stage$prefix/bin/panelshow" "$stage$prefix/share/man/man1/panelshow.1.gz" \
    "$stage$rules/70-panelshow.rules" "$stage$completions/panelshow" \
    "$units/system/panelshow-boot.service" "$units/system/panelshow-slideshow.service" \
    "$units/system/panelshow-watch.service" "$units/user/panelshow-slideshow.service" \
    "$units/user/panelshow-watch.service" | sort)
found=$(find "$stage" -type f | sort)
if [ "$found" != "$expected" ]; then
    printf 'installed:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2
    exit 1
fi
[ -x "$stage$prefix/bin/panelshow" ]
rule='KERNEL=="hidraw*", ATTRS{idVendor}=="1fc9", ATTRS{idProduct}=="100b", TAG+="uaccess"'
grep -qxF "$rule" "$stage$rules/70-panelshow.rules"
if grep -q 'MODE="0666"' "$stage$rules/70-panelshow.rules"; then
    echo "the udev rule opens the display to everyone" >&2
    exit 1
fi
# Every unit starts the panelshow installed beside it.
for unit in "$units"/*/*.service; do
    if ! grep -q "^ExecStart=$prefix/bin/panelshow " "$unit"; then
        echo "$unit does not start $prefix/bin/panelshow:" >&2
        grep '^ExecStart' "$unit" >&2
        exit 1
    fi
done
# A prefix given to cmake --install (a staging directory) keeps the udev rule inside it too.
staged=$2/install-prefix
rm -rf "$staged"
cmake --install "$build" --prefix "$staged" >/dev/null
if [ ! -x "$staged/bin/panelshow" ] || [ ! -f "$staged/etc/udev/rules.d/70-panelshow.rules" ] ||
    [ ! -f "$staged/share/bash-completion/completions/panelshow" ] ||
    ! grep -q "^ExecStart=$staged/bin/panelshow " "$staged/lib/systemd/system/panelshow-slideshow.service"; then
    printf 'installed with --prefix %s:\n%s\n' "$staged" "$(find "$staged" -type f)" >&2
    exit 1
fi
echo "installed: $(echo "$found" | sed "s|$stage||" | tr '\n' ' ')"
