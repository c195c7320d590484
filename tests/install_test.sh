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
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
case $completions in
    /*) ;;
    *) completions=$prefix/$completions ;;
esac
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
python=$(sed -n 's/^PANELSHOW_PYTHON_DIR:PATH=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
units=$stage$prefix/lib/systemd
expected=$(printf '%s\n' "$stage$prefix/bin/panelshow" "$stage$prefix/share/man/man1/panelshow.1.gz" \
    "$stage$rules/70-panelshow.rules" "$stage$completions/panelshow" \
    "$stage$prefix/$libdir/panelshow/panelshow-captions.so" \
    "$units/system/panelshow-boot.service" "$units/system/panelshow-slideshow.service" \
    "$units/system/panelshow-watch.service" "$units/user/panelshow-slideshow.service" \
    "$units/user/panelshow-watch.service" "$units/system/panelshow-dashboard.service" \
    "$units/user/panelshow-dashboard.service" "$stage$prefix/share/panelshow/themes/system.toml" \
    "$stage$prefix/share/panelshow/themes/clock.toml" \
    "$stage$prefix/share/panelshow/themes/system-landscape.toml" \
    "$stage$prefix/$libdir/libpanelshow.so.$version" "$stage$prefix/$libdir/pkgconfig/panelshow.pc" \
    "$stage$prefix/include/panelshow/panelshow.h" "$stage$prefix/$python/panelshow/__init__.py" \
    "$stage$prefix/$python/panelshow/py.typed" | sort)
found=$(find "$stage" -type f | sort)
if [ "$found" != "$expected" ]; then
    printf 'installed:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2
    exit 1
fi
[ -x "$stage$prefix/bin/panelshow" ]
# The library by its soname, and the link the linker takes.
[ "$(readlink "$stage$prefix/$libdir/libpanelshow.so.1")" = "libpanelshow.so.$version" ]
[ "$(readlink "$stage$prefix/$libdir/libpanelshow.so")" = libpanelshow.so.1 ]
# The C example builds against what was installed, through pkg-config, and runs on the
# virtual panel (the sysroot puts the stage before the paths the .pc file names).
example=$2/install-show
cc "$(dirname "$0")/../examples/show.c" -o "$example" $(PKG_CONFIG_SYSROOT_DIR="$stage" \
    PKG_CONFIG_LIBDIR="$stage$prefix/$libdir/pkgconfig" pkg-config --cflags --libs panelshow)
panel=$2/install-panel
rm -rf "$panel"
# A library built with the sanitizers needs their runtime loaded first.
asan=$(readelf -d "$stage$prefix/$libdir/libpanelshow.so.1" |
    sed -n 's/.*Shared library: \[\(libasan[^]]*\)\].*/\1/p')
LD_PRELOAD=${asan:+$(cc -print-file-name="$asan")} ASAN_OPTIONS=detect_leaks=0 \
    LD_LIBRARY_PATH="$stage$prefix/$libdir" VIRTUAL_PANEL_DIR="$panel" VIRTUAL_PANEL_LOG="$panel.log" \
    "$build/virtual-panel" "$example" "$(dirname "$0")/../examples/test-card.png"
[ "$(grep -c '^write' "$panel.log")" -eq 2521 ]
rm -f "$panel.log"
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
    [ ! -f "$staged/$libdir/panelshow/panelshow-captions.so" ] ||
    ! grep -q "^ExecStart=$staged/bin/panelshow " "$staged/lib/systemd/system/panelshow-slideshow.service" ||
    ! grep -q "^Environment=THEME=$staged/share/panelshow/themes/system.toml\$" "$staged/lib/systemd/system/panelshow-dashboard.service"; then
    printf 'installed with --prefix %s:\n%s\n' "$staged" "$(find "$staged" -type f)" >&2
    exit 1
fi
echo "installed: $(echo "$found" | sed "s|$stage||" | tr '\n' ' ')"
