#!/bin/bash
# Builds the Debian package, checks its files and control fields, then installs it with apt into
# a bare Debian 12 root (debootstrap, minbase) and runs the installed panelshow there: with no
# display, and with the virtual panel in place of hidapi, on pictures made by our own code.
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
rm -f "$build_dir"/panelshow_*.deb
(cd "$build_dir" && cpack -G DEB) >"$work/cpack.log" ||
    { cat "$work/cpack.log"; die "cpack failed"; }
debs=("$build_dir"/panelshow_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || die "cpack made no single panelshow_*.deb"
deb=${debs[0]}
echo "   $(basename "$deb"), $(stat -c %s "$deb") bytes"
phase_done

phase "contents"
contents=$work/contents
dpkg-deb -x "$deb" "$contents"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
expected=$(printf '%s\n' \
    "-rw-r--r-- root/root ./usr/lib/udev/rules.d/70-panelshow.rules" \
    "-rw-r--r-- root/root ./usr/lib/systemd/system/panelshow-boot.service" \
    "-rw-r--r-- root/root ./usr/lib/systemd/system/panelshow-slideshow.service" \
    "-rw-r--r-- root/root ./usr/lib/systemd/system/panelshow-watch.service" \
    "-rw-r--r-- root/root ./usr/lib/systemd/user/panelshow-slideshow.service" \
    "-rw-r--r-- root/root ./usr/lib/systemd/user/panelshow-watch.service" \
    "-rw-r--r-- root/root ./usr/share/bash-completion/completions/panelshow" \
    "-rw-r--r-- root/root ./usr/share/man/man1/panelshow.1.gz" \
    "-rwxr-xr-x root/root ./usr/bin/panelshow" | sort)
if [ "$files" = "$expected" ]; then
    pass "the binary, the man page, the udev rule and the bash completion, and nothing else, owned by root"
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

phase "control fields"
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^project(panelshow VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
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

# Depends comes from the libraries the binary links, and libheif1, which it opens with dlopen.
for package in libhidapi-hidraw0 libpng16-16 libjpeg62-turbo libgif7 libexif12 libwebp7 \
    libwebpdemux2 libheif1; do
    check "Depends names $package" names_dependency "$package"
done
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

phase "apt install ./$(basename "$deb") in the bare root"
echo "deb $mirror $suite main" >"$root/etc/apt/sources.list"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
mount --bind /dev "$root/dev"
cp "$deb" "$root/root/"
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}
check "panelshow is not in the bare root yet" \
    sh -c "! chroot '$root' /bin/sh -c 'command -v panelshow' >/dev/null"
if in_root /bin/sh -c "cd /root && apt-get update -qq --error-on=any && apt install -y ./$(basename "$deb")" \
        >"$work/apt.log" 2>&1; then
    pass "apt install ./$(basename "$deb")"
else
    fail "apt install ./$(basename "$deb")"
    tail -n 30 "$work/apt.log" | sed 's/^/    /'
    die "the package did not install"
fi
check "dpkg lists panelshow as installed" \
    sh -c "chroot '$root' dpkg-query -W -f='\${Status}' panelshow | grep -qx 'install ok installed'"
check "the udev rule is in /usr/lib/udev/rules.d" \
    test -f "$root/usr/lib/udev/rules.d/70-panelshow.rules"
phase_done

phase "the installed panelshow shows a WebP and a HEIC on the virtual panel"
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
done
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
