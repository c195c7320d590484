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
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" | tr '[:upper:]' '[:lower:]')
# The Python package goes where Debian's python3 looks below the prefix.
python3=/usr/bin/python3
[ -x "$python3" ] || python3=python3
python_version=$("$python3" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
case $prefix in
    /usr) python=/usr/lib/python3/dist-packages ;;
    /usr/local) python=/usr/local/lib/python$python_version/dist-packages ;;
    *) python=$prefix/lib/python$python_version/site-packages ;;
esac
if [ "$prefix" = /usr/local ] && ! "$python3" -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "$python"; then
    echo "$python3 does not look in $python" >&2
    exit 1
fi
units=$stage$prefix/lib/systemd
cmake_package=$stage$prefix/$libdir/cmake/panelshow
expected=$(printf '%s\n' "$stage$prefix/bin/panelshow" "$stage$prefix/share/man/man1/panelshow.1.gz" \
    "$stage$rules/70-panelshow.rules" "$stage$completions/panelshow" \
    "$stage$prefix/$libdir/panelshow/panelshow-captions.so" \
    "$units/system/panelshow-boot.service" "$units/system/panelshow-slideshow.service" \
    "$units/system/panelshow-watch.service" "$units/user/panelshow-slideshow.service" \
    "$units/user/panelshow-watch.service" "$units/system/panelshow-dashboard.service" \
    "$units/user/panelshow-dashboard.service" "$stage$prefix/share/panelshow/themes/system.toml" \
    "$stage$prefix/share/panelshow/themes/clock.toml" \
    "$stage$prefix/share/panelshow/themes/system-landscape.toml" \
    "$stage$prefix/share/doc/panelshow/examples/systemd/mqtt.conf" \
    "$stage$prefix/$libdir/libpanelshow.so.$version" "$stage$prefix/$libdir/pkgconfig/panelshow.pc" \
    "$cmake_package/panelshow-config.cmake" "$cmake_package/panelshow-config-version.cmake" \
    "$cmake_package/panelshow-targets.cmake" "$cmake_package/panelshow-targets-$build_type.cmake" \
    "$stage$prefix/include/panelshow/panelshow.h" "$stage$python/panelshow/__init__.py" \
    "$stage$python/panelshow/py.typed" | sort)
found=$(find "$stage" -type f | sort)
if [ "$found" != "$expected" ]; then
    printf 'installed:\n%s\nexpected:\n%s\n' "$found" "$expected" >&2
    exit 1
fi
[ -x "$stage$prefix/bin/panelshow" ]
# What is installed carries none of the tests' hooks (the variables they read), and links
# neither libmosquitto nor libcurl, nor OpenSSL behind them: those are opened when a show first
# speaks MQTT or reaches Immich.
for installed in "$stage$prefix/bin/panelshow" "$stage$prefix/$libdir/libpanelshow.so.$version"; do
    if grep -q PANELSHOW_TEST_ "$installed"; then
        echo "$installed holds the tests' hooks" >&2
        exit 1
    fi
    late=$(readelf -d "$installed" | grep -E 'NEEDED.*\[lib(mosquitto|curl|ssl|crypto)[.-]' || true)
    if [ -n "$late" ]; then
        printf '%s links what it should open on first use:\n%s\n' "$installed" "$late" >&2
        exit 1
    fi
done
# The library by its soname, and the link the linker takes.
[ "$(readlink "$stage$prefix/$libdir/libpanelshow.so.1")" = "libpanelshow.so.$version" ]
[ "$(readlink "$stage$prefix/$libdir/libpanelshow.so")" = libpanelshow.so.1 ]
# The C example builds against what was installed, through pkg-config: the .pc file finds its
# paths from where it is, so the stage serves as a prefix of its own. It runs on the virtual
# panel.
example=$2/install-show
pc() { PKG_CONFIG_LIBDIR="$stage$prefix/$libdir/pkgconfig" pkg-config "$@" panelshow; }
pc_flags=$(pc --cflags --libs)
if [ "$(realpath "$(pc --variable=includedir)")" != "$stage$prefix/include" ] ||
    [ "$(realpath "$(pc --variable=libdir)")" != "$stage$prefix/$libdir" ]; then
    echo "pkg-config gives '$pc_flags' for the prefix in $stage" >&2
    exit 1
fi
cc "$(dirname "$0")/../examples/show.c" -o "$example" $pc_flags
panel=$2/install-panel
rm -rf "$panel"
# A library built with the sanitizers needs their runtime loaded first.
asan=$(readelf -d "$stage$prefix/$libdir/libpanelshow.so.1" |
    sed -n 's/.*Shared library: \[\(libasan[^]]*\)\].*/\1/p')
asan_runtime=${asan:+$(cc -print-file-name="$asan")}
LD_PRELOAD=$asan_runtime ASAN_OPTIONS=detect_leaks=0 \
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
# A prefix given to cmake --install (a staging directory) keeps the udev rule inside it too,
# and the loader's cache is left alone.
staged=$2/install-prefix
rm -rf "$staged"
said=$(cmake --install "$build" --prefix "$staged")
if [ ! -x "$staged/bin/panelshow" ] || [ ! -f "$staged/etc/udev/rules.d/70-panelshow.rules" ] ||
    [ ! -f "$staged/share/bash-completion/completions/panelshow" ] ||
    [ ! -f "$staged/$libdir/panelshow/panelshow-captions.so" ] ||
    ! grep -q "^ExecStart=$staged/bin/panelshow " "$staged/lib/systemd/system/panelshow-slideshow.service" ||
    ! grep -q "^Environment=THEME=$staged/share/panelshow/themes/system.toml\$" "$staged/lib/systemd/system/panelshow-dashboard.service"; then
    printf 'installed with --prefix %s:\n%s\n' "$staged" "$(find "$staged" -type f)" >&2
    exit 1
fi
echo "$said" | grep -qF -- "-- Not running ldconfig: the loader does not search $staged/$libdir"
# The program there finds its caption module below the same prefix, not where it was configured.
rm -f "$panel.log"
said=$(LD_PRELOAD=$asan_runtime ASAN_OPTIONS=detect_leaks=0 VIRTUAL_PANEL_DIR="$panel" \
    VIRTUAL_PANEL_LOG="$panel.log" "$build/virtual-panel" "$staged/bin/panelshow" \
    --caption '{name}' "$(dirname "$0")/../examples/test-card.png" 2>&1 </dev/null >/dev/null)
if [ -n "$said" ]; then
    echo "the panelshow installed in $staged writes no caption: $said" >&2
    exit 1
fi
# A CMake project finds the library there by find_package, and its program runs on the panel.
project=$2/install-cmake-project
rm -rf "$project"
mkdir -p "$project"
cp "$(dirname "$0")/../examples/show.c" "$project/"
cat >"$project/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.22)
project(show C)
find_package(panelshow 1.0 REQUIRED)
add_executable(show show.c)
target_link_libraries(show PRIVATE panelshow::panelshow)
END
cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$staged" >"$project.log" 2>&1 &&
    cmake --build "$project/build" >>"$project.log" 2>&1 ||
    { cat "$project.log" >&2; exit 1; }
rm -f "$panel.log"
LD_PRELOAD=$asan_runtime ASAN_OPTIONS=detect_leaks=0 VIRTUAL_PANEL_DIR="$panel" VIRTUAL_PANEL_LOG="$panel.log" \
    "$build/virtual-panel" "$project/build/show" "$(dirname "$0")/../examples/test-card.png"
[ "$(grep -c '^write' "$panel.log")" -eq 2521 ]
rm -f "$panel.log"
# The Python package below that prefix finds the library beside it, with no library path.
LD_PRELOAD=$asan_runtime ASAN_OPTIONS=detect_leaks=0 \
    PYTHONPATH="$staged/lib/python$python_version/site-packages" "$python3" -c \
    'import panelshow, sys; sys.exit(len(panelshow.render(sys.argv[1])) != panelshow.FRAME_BYTES)' \
    "$(dirname "$0")/../examples/test-card.png"

# Installed into the machine's own root (a scratch copy of it): the loader's cache is brought up
# to date, so that a C program and `import panelshow` work with nothing set in the environment.
if [ "$prefix" = /usr/local ] && [ -z "$asan" ]; then
    set +e
    "$(dirname "$0")/support/scratch_root.sh" "$2/install-root" sh -c '
        set -e
        cmake --install "$1" >/dev/null
        printf "#include <panelshow/panelshow.h>\n#include <stdio.h>\nint main(void) { puts(panelshow_version()); return 0; }\n" >"$2/version.c"
        cc "$2/version.c" -o "$2/version" $(pkg-config --cflags --libs panelshow)
        test "$(env -i "$2/version")" = "$3"
        env -i /usr/bin/python3 -c "import panelshow, sys; sys.exit(panelshow.__file__ != sys.argv[1] or len(panelshow.render(sys.argv[2])) != panelshow.FRAME_BYTES)" \
            "$4/panelshow/__init__.py" "$5"' \
        root-install "$build" "$2" "$version" "$python" "$(cd "$(dirname "$0")/.." && pwd)/examples/test-card.png"
    status=$?
    set -e
    case $status in
        0) echo "installed into a scratch root: a C program and import panelshow run with no environment" ;;
        77) echo "no scratch root here: the install into the machine's own root is not tried" ;;
        *) echo "installed into a scratch root: a C program or import panelshow failed" >&2; exit 1 ;;
    esac
fi
echo "installed: $(echo "$found" | sed "s|$stage||" | tr '\n' ' ')"
