#!/bin/sh
# Installs what panelshow needs from Debian, only what is missing; safe to run again.
#   scripts/setup.sh [GROUP...]   groups: build (default), test, package, usb-stack, bench, fuzz
# Runs apt-get as root, or through sudo.
set -eu

packages_for() {
    case "$1" in
        build) echo "cmake g++ make pkg-config libhidapi-dev libpng-dev zlib1g-dev libjpeg-dev libgif-dev libexif-dev liblcms2-dev libwebp-dev libheif-dev libexiv2-dev libraqm-dev libfreetype-dev libfontconfig-dev fonts-dejavu-core nlohmann-json3-dev libmosquitto-dev libtomlplusplus-dev libfmt-dev libcairo2-dev libcurl4-openssl-dev" ;;
        # a real MQTT broker on 127.0.0.1, the Python package's tests, the ABI check, a CJK font for
        # the captions' fallback test, man and groff for the rendered man page
        test) echo "libgtest-dev mosquitto mosquitto-clients openssl python3 python3-pytest python3-pil python3-numpy abigail-tools fonts-wqy-zenhei locales man-db groff-base" ;;
        # cpack's Depends from the linked libraries (dpkg-shlibdeps, file); a bare Debian root to
        # install the package in
        package) echo "dpkg-dev file debootstrap" ;;
        # tests/usb-stack: a guest machine in software emulation; its kernel and udev are
        # fetched by apt-get download, not installed, but udev's libraries come from here.
        usb-stack) echo "qemu-system-x86 busybox-static libkmod2 libssl3" ;;
        # the tools the benchmark compares against, and valgrind for its instruction counts
        bench) echo "imagemagick libvips-tools python3 python3-pil valgrind webp libheif-examples" ;;
        # libFuzzer and the sanitizer runtimes come with clang's runtime package
        fuzz) echo "clang-14 libclang-rt-14-dev" ;;
        *) echo "setup.sh: unknown group '$1'" >&2; exit 2 ;;
    esac
}

[ "$#" -gt 0 ] || set -- build
wanted=""
for group in "$@"; do
    wanted="$wanted $(packages_for "$group")"
done

missing=""
for p in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "setup.sh: these packages are missing and there is no sudo to install them:$missing" >&2
    exit 1
fi
echo "Installing:$missing"
$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
