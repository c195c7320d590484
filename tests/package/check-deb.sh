#!/bin/bash
# Builds the Debian packages (panelshow, libpanelshow1, libpanelshow-dev, python3-panelshow),
# checks their files and control fields, then installs them with apt into a bare Debian 12 root
# (debootstrap, minbase) and runs them there: the installed panelshow with no display and with
# the virtual panel in place of hidapi, on pictures made by our own code; examples/show.c built
# against the installed -dev package, and the Python example's first frame.
#
#   bash tests/package/check-deb.sh
#
# Needs root (debootstrap, mount, chroot) and Debian's mirror. The bare root is kept as a
# tarball under ~/.cache/panelshow/ for 30 days, so later runs skip debootstrap; each run
# unpacks a fresh copy of it.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

suite=bookworm
build_dir=$repo/build/deb
cache_dir=${XDG_CACHE_HOME:-${HOME:?}/.cache}/panelshow
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 2 ] || jobs=2

passed=0
failed=0
started=$SECONDS
phase_started=$SECONDS

pass() { passed=$((passed + 1)); echo "  ok: $1"; }
fail() { failed=$((failed + 1)); echo "  FAILED: $1"; }
check() {  # check DESCRIPTION COMMAND...: a failed check is counted, and the run goes on
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
die() { echo "check-deb: $*" >&2; exit 1; }
phase() { echo "== $1"; phase_started=$SECONDS; }
phase_done() { echo "   ($((SECONDS - phase_started)) s)"; }

[ "$(id -u)" -eq 0 ] || die "needs root: debootstrap, mount and chroot"
scripts/setup.sh build test package

work=$(mktemp -d "${TMPDIR:-/tmp}/panelshow-deb.XXXXXX")
root=$work/root

# Mount points at or under the bare root, deepest first (debootstrap mounts its own too, and
# may leave them behind when it fails).
mounts_under_root() {
    awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo |
        sort -r
}

cleanup() {
    local status=$? m
    trap - EXIT
    for m in $(mounts_under_root); do
        umount "$m" 2>/dev/null || umount -l "$m" || true
    done
    if [ -n "$(mounts_under_root)" ]; then
        # Removing the tree now would reach through a bind mount into the host's /dev or /sys.
        echo "check-deb: $work is left in place: still mounted there:" $(mounts_under_root) >&2
    else
        rm -rf --one-file-system "$work"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the package ---------------------------------------------------------------------------

phase "building the package in $build_dir"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DPANELSHOW_TESTS=OFF -DPANELSHOW_SANITIZE=OFF >"$work/configure.log" ||
    { cat "$work/configure.log"; die "cmake configure failed"; }
cmake --build "$build_dir" -j "$jobs" >"$work/build.log" ||
    { cat "$work/build.log"; die "build failed"; }
rm -f "$build_dir"/*.deb
(cd "$build_dir" && cpack -G DEB) >"$work/cpack.log" ||
    { cat "$work/cpack.log"; die "cpack failed"; }
version=$(sed -n 's/^project(panelshow VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb=$build_dir/panelshow_${version}_${arch}.deb
lib_deb=$build_dir/libpanelshow1_${version}_${arch}.deb
dev_deb=$build_dir/libpanelshow-dev_${version}_${arch}.deb
python_deb=$build_dir/python3-panelshow_${version}_all.deb
all_debs=("$deb" "$lib_deb" "$dev_deb" "$python_deb")
made=$(cd "$build_dir" && ls ./*.deb | sed 's|^./||' | sort)
wanted=$(for d in "${all_debs[@]}"; do basename "$d"; done | sort)
[ "$made" = "$wanted" ] || die "cpack made $(echo $made), not $(echo $wanted)"
for d in "${all_debs[@]}"; do echo "   $(basename "$d"), $(stat -c %s "$d") bytes"; done
phase_done

phase "contents"
contents=$work/contents
dpkg-deb -x "$deb" "$contents"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
expected=$(printf '%s\n' \
    "-rw-r--r-- root/root ./usr/lib/udev/rules.d/70-panelshow.rules" \
    "-rw-r--r-- root/root ./usr/lib/systemd/system/panelshow-boot.service" \
    "-rw-r--r-- root/root ./usr/lib/systemd/system/panelshow-dashboard.service" \
    "-rw-r--r-- root/root ./usr/lib/systemd/system/panelshow-slideshow.service" \
    "-rw-r--r-- root/root ./usr/lib/systemd/system/panelshow-watch.service" \
    "-rw-r--r-- root/root ./usr/lib/systemd/user/panelshow-dashboard.service" \
    "-rw-r--r-- root/root ./usr/lib/systemd/user/panelshow-slideshow.service" \
    "-rw-r--r-- root/root ./usr/lib/systemd/user/panelshow-watch.service" \
    "-rw-r--r-- root/root ./usr/share/bash-completion/completions/panelshow" \
    "-rw-r--r-- root/root ./usr/share/doc/panelshow/examples/systemd/mqtt.conf" \
    "-rw-r--r-- root/root ./usr/share/man/man1/panelshow.1.gz" \
    "-rw-r--r-- root/root ./usr/share/panelshow/themes/clock.toml" \
    "-rw-r--r-- root/root ./usr/share/panelshow/themes/system-landscape.toml" \
    "-rw-r--r-- root/root ./usr/share/panelshow/themes/system.toml" \
    "-rwxr-xr-x root/root ./usr/bin/panelshow" |
    sort)
if [ "$files" = "$expected" ]; then
    pass "the binary, the man page, the udev rule, the bash completion, the units and the MQTT drop-in, and nothing else, owned by root"
else
    fail "files in the package"
    diff <(echo "$expected") <(echo "$files") | sed 's/^/    /' || true
fi
check "the udev rule is the project's" cmp -s udev/70-panelshow.rules \
    "$contents/usr/lib/udev/rules.d/70-panelshow.rules"
man_gz=$contents/usr/share/man/man1/panelshow.1.gz
check "the man page is the project's, gzipped" \
    cmp -s man/panelshow.1 <(gzip -dc "$man_gz" 2>/dev/null)
# gzip -n: no file name (flag bit 3) and a zero time stamp (bytes 4 to 7), so builds repeat.
gz_header=$(od -An -tu1 -N8 "$man_gz" | xargs)
check "the man page's gzip header has no name and no time stamp" \
    test "$(echo "$gz_header" | awk '{ print int($4 / 8) % 2, $5 + $6 + $7 + $8 }')" = "0 0"
check "the binary is stripped" \
    sh -c "! readelf -S '$contents/usr/bin/panelshow' | grep -q '[.]symtab'"
phase_done

phase "contents of libpanelshow1, libpanelshow-dev and python3-panelshow"
# Files of a package that are not directories, with their modes and owners.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort; }
multiarch=$(gcc -print-multiarch)
check "libpanelshow1: the library, its soname link, the caption module, and nothing else" \
    test "$(files_of "$lib_deb")" = \
    "$(printf '%s\n' "-rw-r--r-- root/root ./usr/lib/$multiarch/libpanelshow.so.$version" \
        "lrwxrwxrwx root/root ./usr/lib/$multiarch/libpanelshow.so.1" \
        "-rw-r--r-- root/root ./usr/lib/$multiarch/panelshow/panelshow-captions.so" | sort)"
check "libpanelshow-dev: the header, the .so link, the pkg-config file and the CMake package" \
    test "$(files_of "$dev_deb")" = "$(printf '%s\n' \
        "-rw-r--r-- root/root ./usr/include/panelshow/panelshow.h" \
        "-rw-r--r-- root/root ./usr/lib/$multiarch/pkgconfig/panelshow.pc" \
        "-rw-r--r-- root/root ./usr/lib/$multiarch/cmake/panelshow/panelshow-config.cmake" \
        "-rw-r--r-- root/root ./usr/lib/$multiarch/cmake/panelshow/panelshow-config-version.cmake" \
        "-rw-r--r-- root/root ./usr/lib/$multiarch/cmake/panelshow/panelshow-targets.cmake" \
        "-rw-r--r-- root/root ./usr/lib/$multiarch/cmake/panelshow/panelshow-targets-release.cmake" \
        "lrwxrwxrwx root/root ./usr/lib/$multiarch/libpanelshow.so" | sort)"
check "python3-panelshow: the package where Debian's python3 finds it" \
    test "$(files_of "$python_deb")" = "$(printf '%s\n' \
        "-rw-r--r-- root/root ./usr/lib/python3/dist-packages/panelshow/__init__.py" \
        "-rw-r--r-- root/root ./usr/lib/python3/dist-packages/panelshow/py.typed" | sort)"
lib_contents=$work/lib-contents
dpkg-deb -x "$lib_deb" "$lib_contents"
library=$lib_contents/usr/lib/$multiarch/libpanelshow.so.$version
check "the library's soname is libpanelshow.so.1" \
    sh -c "readelf -d '$library' | grep -q 'Library soname: \[libpanelshow.so.1\]'"
check "the library is stripped" sh -c "! readelf -S '$library' | grep -q '[.]symtab'"
# The tests' hooks (environment variables read only in builds with the tests) are in neither.
check "the binary, the library and the caption module read none of the tests' variables" \
    sh -c "! grep -q PANELSHOW_TEST_ '$contents/usr/bin/panelshow' '$library' \
        '$lib_contents/usr/lib/$multiarch/panelshow/panelshow-captions.so'"
# libmosquitto and libcurl (and OpenSSL behind them) are opened on first use, never linked.
check "the binary and the library link neither libmosquitto, libcurl, libssl nor libcrypto" \
    sh -c "! readelf -d '$contents/usr/bin/panelshow' '$library' |
        grep -Eq 'NEEDED.*\[lib(mosquitto|curl|ssl|crypto)[.-]'"
# The version node is listed as NODE@NODE, as dpkg-gensymbols lists it.
exported=$(nm -D --defined-only "$library" |
    awk '{ print $2 == "A" ? $3 "@" $3 : $3 }' | sed 's/@@/@/' | sort)
check "the library exports panelshow_* alone, all of them in the symbols file" test "$exported" = \
    "$(dpkg-deb --ctrl-tarfile "$lib_deb" | tar -xO ./symbols | awk '/^ / { print $1 }' | sort)"
phase_done

phase "control fields"
field() { dpkg-deb -f "$deb" "$1"; }
check "Package: panelshow" test "$(field Package)" = panelshow
check "Version: $version (the project's)" test "$(field Version)" = "$version"
check "Architecture: $arch" test "$(field Architecture)" = "$arch"
check "file name panelshow_${version}_${arch}.deb" \
    test "$(basename "$deb")" = "panelshow_${version}_${arch}.deb"
check "Section: utils" test "$(field Section)" = utils
check "Maintainer is 'Name <address>'" \
    sh -c "dpkg-deb -f '$deb' Maintainer | grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>\$'"
description=$(field Description)
check "Description has a synopsis and a longer text" \
    test -n "$(echo "$description" | head -n1)" -a "$(echo "$description" | wc -l)" -ge 2
depends=$(field Depends)
echo "   Depends: $depends"
names_dependency() { echo "$depends" | tr ',' '\n' | awk '{ print $1 }' | grep -qx "$1"; }
check "Depends names libc6" names_dependency libc6

# Depends comes from the libraries the binary links, and libheif1, libmosquitto1 and libcurl4,
# which it opens with dlopen.
for package in libhidapi-hidraw0 libpng16-16 libjpeg62-turbo libgif7 libexif12 libwebp7 \
    libwebpdemux2 libheif1 libmosquitto1 libcurl4; do
    check "Depends names $package" names_dependency "$package"
done
# The command links the core statically; it needs libpanelshow1 of its version for the caption
# module the two load.
check "Depends names libpanelshow1 (= $version)" sh -c \
    'echo "$1" | tr , "\n" | sed "s/^ *//" | grep -qxF "$2"' - "$depends" "libpanelshow1 (= $version)"
# The library holds the core too, so it names what the core opens as the command does.
check "libpanelshow1: Package, Section libs, Depends from the libraries it links and those it opens" sh -c "
    [ \"\$(dpkg-deb -f '$lib_deb' Package)\" = libpanelshow1 ] &&
    [ \"\$(dpkg-deb -f '$lib_deb' Section)\" = libs ] &&
    dpkg-deb -f '$lib_deb' Depends | grep -q libhidapi-hidraw0 &&
    for opened in libheif1 libmosquitto1 libcurl4; do
        dpkg-deb -f '$lib_deb' Depends | tr ',' '\\n' | awk '{ print \$1 }' | grep -qx \$opened || exit 1
    done"
check "libpanelshow-dev depends on libpanelshow1 of its version" \
    test "$(dpkg-deb -f "$dev_deb" Depends)" = "libpanelshow1 (= $version)"
check "python3-panelshow: Architecture all, depends on python3 and libpanelshow1" sh -c "
    [ \"\$(dpkg-deb -f '$python_deb' Architecture)\" = all ] &&
    [ \"\$(dpkg-deb -f '$python_deb' Depends)\" = 'python3, libpanelshow1 (>= $version)' ]"
phase_done

phase "postinst"
control=$work/control
dpkg-deb -e "$deb" "$control"
postinst=$control/postinst
check "postinst is there, executable, valid sh" \
    sh -c "[ -x '$postinst' ] && [ \"\$(stat -c %a '$postinst')\" = 755 ] && sh -n '$postinst'"
# udevadm stand-ins: one that logs its arguments, one that fails as it does without udevd.
stubs=$work/stubs
mkdir -p "$stubs/logging" "$stubs/failing" "$stubs/none"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$stubs/udevadm.log" >"$stubs/logging/udevadm"
printf '#!/bin/sh\nexit 1\n' >"$stubs/failing/udevadm"
chmod +x "$stubs/logging/udevadm" "$stubs/failing/udevadm"
env -i PATH="$stubs/logging" /bin/sh "$postinst" configure
check "postinst reloads the rules and triggers hidraw devices" \
    test "$(cat "$stubs/udevadm.log" 2>/dev/null)" = \
         "$(printf 'control --reload-rules\ntrigger --subsystem-match=hidraw')"
check "postinst succeeds when udevadm fails" \
    env -i PATH="$stubs/failing" /bin/sh "$postinst" configure
check "postinst succeeds without udevadm" env -i PATH="$stubs/none" /bin/sh "$postinst" configure
phase_done

# --- a bare Debian 12 root -----------------------------------------------------------------

# The host's own apt source for Debian's main archive: the root comes from where apt already
# fetches, and no host name is written down here.
debian_mirror() {
    apt-get indextargets --format '$(REPO_URI)' "Release: $suite" 'Identifier: Packages' \
        'Component: main' 2>/dev/null | head -n1
}

phase "bare Debian 12 root"
mkdir -p "$root" "$cache_dir"
tarball=$cache_dir/debian-$suite-minbase-$arch.tar.gz
find "$tarball" -mtime +30 -delete 2>/dev/null || true
mirror=${PANELSHOW_DEBIAN_MIRROR:-$(debian_mirror)}
if [ -z "$mirror" ]; then
    apt-get update -qq  # apt knows its sources' addresses only once it has fetched their lists
    mirror=$(debian_mirror)
fi
[ -n "$mirror" ] ||
    die "no '$suite main' source in apt's configuration: set PANELSHOW_DEBIAN_MIRROR=URL"
echo "   mirror: $mirror"
if [ -f "$tarball" ] && tar --numeric-owner -xzf "$tarball" -C "$root"; then
    echo "   unpacked from $tarball"
else
    rm -rf --one-file-system "$root" "$tarball"
    mkdir -p "$root"
    echo "   debootstrap --variant=minbase $suite (log: $work/debootstrap.log)"
    debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -n 30 "$work/debootstrap.log"; die "debootstrap failed"; }
    [ -z "$(mounts_under_root)" ] || die "debootstrap left mounts behind in $root"
    tar --numeric-owner -C "$root" -czf "$tarball.part" . && mv "$tarball.part" "$tarball"
    echo "   kept as $tarball ($(du -h "$tarball" | cut -f1))"
fi
phase_done

phase "apt install the four packages in the bare root"
echo "deb $mirror $suite main" >"$root/etc/apt/sources.list"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
mount --bind /dev "$root/dev"
cp "${all_debs[@]}" "$root/root/"
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}
check "panelshow is not in the bare root yet" \
    sh -c "! chroot '$root' /bin/sh -c 'command -v panelshow' >/dev/null"
deb_names=$(for d in "${all_debs[@]}"; do printf ' ./%s' "$(basename "$d")"; done)
if in_root /bin/sh -c "cd /root && apt-get update -qq --error-on=any && apt install -y$deb_names" \
        >"$work/apt.log" 2>&1; then
    pass "apt install$deb_names"
else
    fail "apt install$deb_names"
    tail -n 30 "$work/apt.log" | sed 's/^/    /'
    die "the package did not install"
fi
check "dpkg lists panelshow as installed" \
    sh -c "chroot '$root' dpkg-query -W -f='\${Status}' panelshow | grep -qx 'install ok installed'"
check "the udev rule is in /usr/lib/udev/rules.d" \
    test -f "$root/usr/lib/udev/rules.d/70-panelshow.rules"
phase_done

phase "the installed panelshow shows a WebP and a HEIC on the virtual panel, and a caption"
# The pictures and the virtual panel come from the release build (tests/usb-stack's tool, which
# also writes the frame each picture must give); the panel stands in for libhidapi-hidraw.
tool=$repo/build/release/tests/usb-stack-tool
{ cmake --preset release && cmake --build --preset release -j "$jobs" \
      --target usb-stack-tool virtual-panel; } >"$work/tool-build.log" 2>&1 ||
    { tail -n 30 "$work/tool-build.log"; die "building the picture tool failed"; }
pictures=$root/root/pictures
mkdir -p "$pictures" "$root/opt/virtual-panel"
"$tool" pictures "$pictures"
cp -L "$repo/build/release/libvirtual-panel.so" "$root/opt/virtual-panel/libhidapi-hidraw.so.0"
for picture in picture.webp picture.heic; do
    rm -f "$root/tmp/panel.log"
    set +e
    in_root env LD_LIBRARY_PATH=/opt/virtual-panel VIRTUAL_PANEL_LOG=/tmp/panel.log \
        panelshow -n "/root/pictures/$picture" >"$work/$picture.out" 2>"$work/$picture.err"
    status=$?
    set -e
    echo "   $picture: exit status $status; stderr: $(cat "$work/$picture.err")"
    check "$picture: exit status 0, nothing on standard error" \
        test "$status" -eq 0 -a ! -s "$work/$picture.err"
    check "$picture: the panel got the picture's frame" \
        "$tool" shown "$root/tmp/panel.log" "$pictures/$picture.frame"
    grep '^write' "$root/tmp/panel.log" >"$work/$picture.writes" || true
done
# The caption module, found below /usr/lib by the installed program, reading the HEIC's
# metadata through the libheif it opens itself.
rm -f "$root/tmp/panel.log"
set +e
in_root env LD_LIBRARY_PATH=/opt/virtual-panel VIRTUAL_PANEL_LOG=/tmp/panel.log \
    panelshow -n --caption '{name}' /root/pictures/picture.heic >/dev/null 2>"$work/caption.err"
status=$?
set -e
check "a captioned HEIC: exit status 0, nothing on standard error ($(cat "$work/caption.err"))" \
    test "$status" -eq 0 -a ! -s "$work/caption.err"
check "a captioned HEIC: the panel got a frame with its caption" sh -c "
    [ \"\$(grep -c '^write' '$root/tmp/panel.log')\" -eq 2521 ] &&
    ! grep '^write' '$root/tmp/panel.log' | cmp -s - '$work/picture.heic.writes'"
phase_done

phase "programs on the installed library: examples/show.c and the Python dashboard"
# A compiler and pkg-config for the C example, as a developer would install them.
in_root apt-get install -y --no-install-recommends gcc libc6-dev pkg-config >"$work/apt-cc.log" 2>&1 ||
    { tail -n 30 "$work/apt-cc.log"; die "installing gcc in the bare root failed"; }
mkdir -p "$root/root/examples"
cp examples/show.c examples/dashboard.py "$root/root/examples/"
check "examples/show.c builds with cc show.c \$(pkg-config --cflags --libs panelshow)" \
    in_root /bin/sh -c 'cd /root/examples && cc show.c $(pkg-config --cflags --libs panelshow) -o show'
# show.c shows with --photo: the frame the installed panelshow sends for it.
panel_run() {  # panel_run LOG COMMAND...: on the virtual panel, its log in the root's /tmp
    rm -f "$root/tmp/$1"
    in_root env LD_LIBRARY_PATH=/opt/virtual-panel VIRTUAL_PANEL_LOG="/tmp/$1" "${@:2}"
}
panel_run command.log panelshow -n --photo /root/pictures/picture.webp >/dev/null 2>&1 || true
if panel_run show.log /root/examples/show /root/pictures/picture.webp 2>"$work/show.err"; then
    pass "the example ran: exit status 0"
else
    fail "the example ran: $(cat "$work/show.err")"
fi
same_frame() {  # the same 2521 reports in both logs
    [ "$(grep -c '^write' "$1")" -eq 2521 ] && cmp -s <(grep '^write' "$1") <(grep '^write' "$2")
}
check "the example's frame is the one panelshow --photo sends" \
    same_frame "$root/tmp/command.log" "$root/tmp/show.log"
if panel_run dashboard.log python3 /root/examples/dashboard.py --once 2>"$work/dashboard.err"; then
    pass "the Python dashboard drew its first frame: exit status 0"
else
    fail "the Python dashboard: $(cat "$work/dashboard.err")"
fi
check "the dashboard's frame reached the panel whole (2521 reports, no error)" sh -c "
    [ \"\$(grep -c '^write' '$root/tmp/dashboard.log')\" -eq 2521 ] &&
    ! grep -q '^error' '$root/tmp/dashboard.log'"
phase_done

phase "the installed panelshow, with no display"
set +e
out=$(in_root panelshow /nonexistent.png 2>"$work/panelshow.err")
status=$?
set -e
echo "   stdout: $out"
echo "   stderr: $(cat "$work/panelshow.err")"
echo "   exit status: $status"
check "it says 'unable to open device'" test "$out" = "unable to open device"
check "exit status 1" test "$status" -eq 1
phase_done

echo "check-deb: $((SECONDS - started)) s in all"
echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
