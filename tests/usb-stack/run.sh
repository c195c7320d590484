#!/bin/sh
# Runs the installed panelshow through the real Linux USB HID stack, without hardware: a guest
# machine (qemu, software emulation) boots Debian's kernel, a USB HID gadget on dummy_hcd plays
# the display, and every case runs in that one boot (guest-init.sh). The host then checks what
# came back against the virtual panel's log of the same binary and pictures.
#   tests/usb-stack/run.sh
# Needs root or sudo for the set-up step. Debian's kernel and udev packages are fetched with
# apt-get download and kept in $PANELSHOW_USB_STACK_CACHE (default ~/.cache/panelshow/usb-stack).
# Work files, the guest's console and its results are left in build/usb-stack.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cd "$top"
cache=${PANELSHOW_USB_STACK_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/panelshow/usb-stack}
build=$top/build/release
work=$top/build/usb-stack
tool=$build/tests/usb-stack-tool
started=$(date +%s)

scripts/setup.sh build test usb-stack
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target panelshow man-page virtual-panel usb-stack-tool >/dev/null
rm -rf "$work"
mkdir -p "$work/pictures" "$work/results"
cc -static -O2 -Wall -Wextra -Wpedantic -Werror -o "$work/recorder" "$here/recorder.c"

candidate() {
    apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'
}

# The guest's kernel (only the modules it loads, and what they need), udev, and the seat rules
# that systemd ships for udev, unpacked once per package version.
fetch_guest_packages() {
    kernel=$(apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
    if [ -z "$kernel" ]; then
        apt-get update -qq
        kernel=$(apt-cache depends linux-image-amd64 |
            sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
    fi
    guest=$cache/${kernel}_$(candidate "$kernel")+udev_$(candidate udev)
    [ -e "$guest/ready" ] && return
    echo "Fetching the guest's packages into $guest"
    rm -rf "$guest.tmp"
    mkdir -p "$guest.tmp/debs" "$guest.tmp/kernel" "$guest.tmp/udev"
    (cd "$guest.tmp/debs" && apt-get download -q -o APT::Sandbox::User=root "$kernel" udev libsystemd-shared systemd)
    dpkg-deb --fsys-tarfile "$guest.tmp"/debs/linux-image-*.deb |
        tar -x -C "$guest.tmp/kernel" --wildcards './boot/vmlinuz-*' \
            './lib/modules/*/kernel/drivers/usb/*' './lib/modules/*/kernel/drivers/hid/*' \
            './lib/modules/*/kernel/drivers/virtio/*' './lib/modules/*/kernel/drivers/block/virtio_blk.ko' \
            './lib/modules/*/kernel/fs/configfs/*'
    for deb in "$guest.tmp"/debs/udev_*.deb "$guest.tmp"/debs/libsystemd-shared_*.deb; do
        dpkg-deb -x "$deb" "$guest.tmp/udev"
    done
    dpkg-deb --fsys-tarfile "$guest.tmp"/debs/systemd_*.deb |
        tar -x -C "$guest.tmp/udev" --wildcards './lib/udev/rules.d/7*.rules'
    rm -r "$guest.tmp/debs"
    touch "$guest.tmp/ready"
    mv "$guest.tmp" "$guest"
    # Packages of earlier versions are not needed again.
    for old in "$cache"/linux-image-*; do
        [ "$old" = "$guest" ] || rm -rf "$old"
    done
}
fetch_guest_packages
kernel_version=$(ls "$guest/kernel/lib/modules")

# Installed as a package would be, into a staging directory that becomes the guest's /.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
"$tool" pictures "$work/pictures"
for name in picture.png picture.jpg picture.gif picture.heic second.png third.png; do
    p=$work/pictures/$name
    VIRTUAL_PANEL_LOG=$p.log "$build/virtual-panel" "$work/stage/usr/bin/panelshow" "$p" \
        </dev/null >"$p.out" 2>"$p.err" || true
done

# The guest's root, /usr merged as on Debian.
root=$work/root
mkdir -p "$root/usr/bin" "$root/usr/lib" "$root/usr/lib64" "$root/etc" "$root/root" \
    "$root/proc" "$root/sys" "$root/dev" "$root/run" "$root/tmp" \
    "$root/results" "$root/pictures"
ln -s usr/bin "$root/bin"
ln -s usr/bin "$root/sbin"
ln -s bin "$root/usr/sbin"
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
cp /bin/busybox "$root/usr/bin/"
for applet in $(busybox --list); do
    [ -e "$root/usr/bin/$applet" ] || ln -s busybox "$root/usr/bin/$applet"
done
tar -C "$work/stage" -cf - . | tar -C "$root" -xf - --keep-directory-symlink
tar -C "$guest/udev" --exclude=./lib/udev/hwdb.d --exclude='./usr/lib/*/libsystemd-core-*' -cf - . |
    tar -C "$root" -xf - --keep-directory-symlink
cp "$work/recorder" "$root/usr/bin/"
cp "$here/guest-init.sh" "$root/init"
for name in picture.png picture.jpg picture.gif picture.heic second.png third.png; do
    cp "$work/pictures/$name" "$root/pictures/"
done
printf 'root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:user:/tmp:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nuser:x:1000:\n' >"$root/etc/group"

# The shared libraries of the programs that run in the guest, at the paths the loader expects,
# and libheif, which panelshow loads only when it meets a HEIF picture (ldd cannot see it).
heif=$(ldconfig -p | awk '$1 == "libheif.so.1" && $NF ~ /^\// { print $NF; exit }')
[ -n "$heif" ] || { echo "usb-stack: libheif.so.1 is not installed" >&2; exit 1; }
libraries=$(for program in "$work/stage/usr/bin/panelshow" "$guest/udev/bin/udevadm" "$heif"; do
    LD_LIBRARY_PATH=$guest/udev/usr/lib/x86_64-linux-gnu/systemd ldd "$program"
done; echo "$heif")
if echo "$libraries" | grep -q "not found"; then
    echo "$libraries" | grep "not found" >&2
    exit 1
fi
for library in $(echo "$libraries" | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' | sort -u); do
    case $library in
        "$guest"/*) continue ;;  # already in place
    esac
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
done

# The modules the guest loads (the gadget, the HID host side, the results disk), with
# everything they depend on.
wanted_modules="dummy_hcd libcomposite usb_f_hid usbhid hid_generic virtio_pci virtio_blk"
echo "$wanted_modules" >"$root/etc/usb-stack-modules"
moddir=$guest/kernel/lib/modules/$kernel_version
[ -e "$moddir/modules.dep" ] || busybox depmod -b "$guest/kernel" "$kernel_version"
modules=$(awk -v want="$wanted_modules" '
    BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) wanted[w[i]] = 1 }
    { file = $1; sub(/:$/, "", file); name = file; sub(/.*\//, "", name); sub(/\.ko.*$/, "", name)
      gsub(/-/, "_", name)
      if (name in wanted) for (i = 1; i <= NF; i++) { f = $i; sub(/:$/, "", f); print f } }
    ' "$moddir/modules.dep" | sort -u)
for module in $modules; do
    mkdir -p "$root/lib/modules/$kernel_version/$(dirname "$module")"
    cp "$moddir/$module" "$root/lib/modules/$kernel_version/$module"
done
busybox depmod -b "$root" "$kernel_version"

(cd "$root" && find . | busybox cpio -o -H newc -R root:root 2>/dev/null) >"$work/initrd"
truncate -s 64M "$work/results.img"

echo "Booting the guest (Linux $kernel_version, software emulation)"
boot_started=$(date +%s)
status=0
timeout 900 qemu-system-x86_64 -accel tcg -m 512 -nodefaults -no-reboot -display none \
    -serial stdio -kernel "$guest/kernel/boot/vmlinuz-$kernel_version" -initrd "$work/initrd" \
    -append "console=ttyS0 panic=-1 quiet" \
    -drive "file=$work/results.img,format=raw,if=virtio" </dev/null >"$work/console.log" 2>&1 ||
    status=$?
boot_seconds=$(($(date +%s) - boot_started))
tr -d '\r' <"$work/console.log" | grep "usb-stack guest:" || true
tar -xf "$work/results.img" -C "$work/results" 2>/dev/null || true
results=$work/results
if [ "$status" -ne 0 ] || [ ! -e "$results/dmesg" ] || [ -e "$results/guest-error" ]; then
    echo "The guest did not run to its end (qemu exit status $status); its console:" >&2
    tail -n 40 "$work/console.log" >&2
    exit 1
fi

# --- Checks -------------------------------------------------------------------------------
passed=0
failed=0
problems=""

seconds() {
    awk '{ printf "%.1f s", $1 / 100 }' "$results/$1/centiseconds"
}

# expect CASE DESCRIPTION CONDITION...: one check of a case, counted once per case.
expect() {
    case_name=$1
    shift
    what=$1
    shift
    if ! "$@"; then
        problems="$problems$case_name: $what
"
    fi
}

# verdict CASE: PASS or FAIL for the checks made since the last verdict.
verdict() {
    if [ -z "$problems" ]; then
        passed=$((passed + 1))
        echo "PASS $1 ($(seconds "$1"))"
    else
        failed=$((failed + 1))
        echo "FAIL $1 ($(seconds "$1"))"
        printf '%s' "$problems" | sed 's/^/    /'
        for f in out err 1-err 2-err missed; do
            [ ! -e "$results/$1/$f" ] || echo "    $f: $(head -c 400 "$results/$1/$f")"
        done
    fi
    problems=""
}

is() {  # is FILE TEXT: the file's content is exactly TEXT
    [ -e "$1" ] && [ "$(cat "$1")" = "$2" ]
}

reports() {
    wc -l <"$results/$1/record" | tr -d ' '
}

same_as_virtual_panel() {  # CASE FORMAT [whole]
    p=$work/pictures/picture.$2
    if [ "${3:-}" = whole ]; then
        "$tool" check "$results/$1/record" "$p.log" "$p.frame"
    else
        "$tool" check "$results/$1/record" "$p.log"
    fi
}

denied() {  # the run that may not open the node: case 2, and case 4 without the rule
    expect "$1" "exit status 1" is "$results/$1/status" 1
    expect "$1" "stdout is the open failure" is "$results/$1/out" "unable to open device"
    expect "$1" "hidapi's permission reason on stderr" \
        grep -qx "panelshow: Failed to open a device with path '/dev/hidraw0': Permission denied" \
        "$results/$1/err"
    expect "$1" "the udev hint on stderr" grep -q "^panelshow: .*udev rule 70-panelshow.rules" \
        "$results/$1/err"
    expect "$1" "nothing reached the display" is "$results/$1/record" ""
}

shown() {  # CASE FORMAT: the picture went through whole
    p=$work/pictures/picture.$2
    expect "$1" "exit status 0" is "$results/$1/status" 0
    expect "$1" "the same stdout as on the virtual panel" cmp -s "$results/$1/out" "$p.out"
    expect "$1" "nothing on stderr" is "$results/$1/err" ""
    expect "$1" "2521 reports of 63 bytes: the virtual panel's writes, the expected frame" \
        same_as_virtual_panel "$1" "$2" whole
}

echo "== USB stack cases (guest boot and all cases: $boot_seconds s)"
for format in png jpg gif heic; do
    shown "1-$format" "$format"
    verdict "1-$format"
done

expect 2-denied "the node is root's alone" grep -q '^crw------- .* root .* root ' \
    "$results/node-before-udev"
denied 2-denied
verdict 2-denied

tab=$(printf '\t')
expect 6-list "exit status 0" is "$results/6-list/status" 0
expect 6-list "one line: the node, the gadget's serial, manufacturer and product" \
    is "$results/6-list/out" "/dev/hidraw0${tab}PS-USB-0001${tab}panelshow tests${tab}panel display played by a gadget"
expect 6-list "nothing on stderr" is "$results/6-list/err" ""
verdict 6-list

# A run with -n prints the empty line after the hello and nothing more.
shown_without_pause() {  # CASE FORMAT
    expect "$1" "exit status 0" is "$results/$1/status" 0
    expect "$1" "stdout is the empty line alone" cmp -s "$results/$1/out" "$work/empty-line"
    expect "$1" "nothing on stderr" is "$results/$1/err" ""
    expect "$1" "2521 reports of 63 bytes: the virtual panel's writes, the expected frame" \
        same_as_virtual_panel "$1" "$2" whole
}
echo >"$work/empty-line"
for case_name in 6-device-path 6-device-serial; do
    shown_without_pause "$case_name" png
    verdict "$case_name"
done

expect 6-device-unknown "exit status 1" is "$results/6-device-unknown/status" 1
expect 6-device-unknown "stdout is the open failure" is "$results/6-device-unknown/out" \
    "unable to open device"
expect 6-device-unknown "hidapi's reason on stderr" is "$results/6-device-unknown/err" \
    "panelshow: Device with requested VID/PID/(SerialNumber) not found"
expect 6-device-unknown "nothing reached the display" is "$results/6-device-unknown/record" ""
verdict 6-device-unknown

shown_without_pause 7-stdin jpg
verdict 7-stdin

# Two runs at once: one whole frame, then the other, whichever came first.
together=$results/8-together
head -n 2521 "$together/record" >"$together/first"
tail -n +2522 "$together/record" >"$together/second"
whole_frame_of() {  # RECORD FORMAT
    "$tool" check "$1" "$work/pictures/picture.$2.log" "$work/pictures/picture.$2.frame"
}
one_after_the_other() {
    { whole_frame_of "$together/first" png 2>/dev/null &&
        whole_frame_of "$together/second" gif 2>/dev/null; } ||
        { whole_frame_of "$together/first" gif && whole_frame_of "$together/second" png; }
}
waited_or_nothing() {  # the second run may say that it waits for the first, and nothing else
    [ ! -s "$1" ] || is "$1" "panelshow: waiting for another panelshow on /dev/hidraw0"
}
expect 8-together "both exit status 0" test "$(cat "$together/1-status" "$together/2-status")" = "0
0"
expect 8-together "5042 reports received" [ "$(reports 8-together)" -eq 5042 ]
expect 8-together "two whole frames in a row, nothing interleaved" one_after_the_other
expect 8-together "stderr at most the waiting line" waited_or_nothing "$together/1-err"
expect 8-together "stderr at most the waiting line" waited_or_nothing "$together/2-err"
verdict 8-together

# The watcher: the first picture whole and the start of the second before the unbind; after
# the bind, the second whole on the new node, then the third (replaced by rename) and the first
# again (rewritten in place), nothing more.
watch=$results/9-watch
frame_in() {  # frame_in RECORD N NAME: the Nth frame of RECORD is NAME's, whole
    sed -n "$(($2 * 2521 - 2520)),$(($2 * 2521))p" "$1" >"$1.$2"
    "$tool" check "$1.$2" "$work/pictures/$3.log" "$work/pictures/$3.frame"
}
start_of_second() {
    tail -n +2522 "$watch/record-1" >"$watch/record-1.rest"
    "$tool" check "$watch/record-1.rest" "$work/pictures/second.png.log"
}
waits_once() {  # one line on stderr: the display is gone, and the watcher waits for it
    [ "$(wc -l <"$watch/err")" -eq 1 ] &&
        grep -qx 'panelshow: the display \(stopped taking reports\|was unplugged\); waiting for /dev/hidraw0' \
            "$watch/err"
}
expect 9-watch "every step in time" test ! -e "$watch/missed"
expect 9-watch "exit status 0 on SIGTERM" is "$watch/status" 0
expect 9-watch "nothing on stdout" is "$watch/out" ""
expect 9-watch "stderr one line: the display gone, waiting for it" waits_once
expect 9-watch "3521 reports before the unbind" [ "$(wc -l <"$watch/record-1")" -eq 3521 ]
expect 9-watch "before the unbind: the first picture whole" frame_in "$watch/record-1" 1 picture.png
expect 9-watch "before the unbind: the virtual panel's first writes of the second picture" \
    start_of_second
expect 9-watch "7563 reports after the bind" [ "$(wc -l <"$watch/record-2")" -eq 7563 ]
expect 9-watch "after the bind: the second picture whole" frame_in "$watch/record-2" 1 second.png
expect 9-watch "then the third picture whole" frame_in "$watch/record-2" 2 third.png
expect 9-watch "then the first picture whole" frame_in "$watch/record-2" 3 picture.png
verdict 9-watch

# The slideshow: the first two pictures before the unbind; after the bind, the second again
# (the picture on show) and the third, nothing more.
show=$results/10-slideshow
show_waits_once() {
    [ "$(wc -l <"$show/err")" -eq 1 ] &&
        grep -qx 'panelshow: the display \(stopped taking reports\|was unplugged\); waiting for /dev/hidraw0' \
            "$show/err"
}
expect 10-slideshow "every step in time" test ! -e "$show/missed"
expect 10-slideshow "exit status 0 on SIGTERM" is "$show/status" 0
expect 10-slideshow "nothing on stdout" is "$show/out" ""
expect 10-slideshow "stderr one line: the display gone, waiting for it" show_waits_once
expect 10-slideshow "5042 reports before the unbind" [ "$(wc -l <"$show/record-1")" -eq 5042 ]
expect 10-slideshow "the first picture whole" frame_in "$show/record-1" 1 picture.png
expect 10-slideshow "then the second picture whole" frame_in "$show/record-1" 2 second.png
expect 10-slideshow "5042 reports after the bind" [ "$(wc -l <"$show/record-2")" -eq 5042 ]
expect 10-slideshow "after the bind: the second picture again" frame_in "$show/record-2" 1 second.png
expect 10-slideshow "then the third picture whole" frame_in "$show/record-2" 2 third.png
verdict 10-slideshow

denied 4-without-rule
verdict 4-without-rule
expect 4-with-rule "udev tagged the node for uaccess" grep -q '^E: CURRENT_TAGS=.*:uaccess:' \
    "$results/4-udev/info"
# Owner and group root, nothing for others: user 1000 can only be let in by an ACL entry (with
# an ACL, the group bits show its mask).
expect 4-with-rule "the node is root's, nothing for others, an ACL mask of rw" \
    grep -q '^crw-rw---- .* root .* root ' "$results/4-udev/node"
shown 4-with-rule png
verdict 4-with-rule

gone_line='^panelshow: the display stopped taking reports; \([0-9]*\) of 2521 reports were not written to the display$'
not_written=$(sed -n "s/$gone_line/\1/p" "$results/5-stops/err")
received=$(reports 5-stops)
expect 5-stops "exit status 1" is "$results/5-stops/status" 1
expect 5-stops "one line on stderr: the display stopped taking reports" \
    test "$(wc -l <"$results/5-stops/err")" -eq 1 -a -n "$not_written"
expect 5-stops "the reports not written are those the gadget did not take (it took $received)" \
    [ "${not_written:-0}" -eq $((2521 - received)) ]
expect 5-stops "the gadget took the first 1000 and a few more" [ "$received" -gt 1000 ]
expect 5-stops "what the gadget took is the virtual panel's first writes" \
    same_as_virtual_panel 5-stops png
expect 5-stops "well under a minute" [ "$(cat "$results/5-stops/centiseconds")" -lt 6000 ]
verdict 5-stops

expect 3-absent "exit status 1" is "$results/3-absent/status" 1
expect 3-absent "stdout is the open failure" is "$results/3-absent/out" "unable to open device"
expect 3-absent "hidapi's reason on stderr, no udev hint" is "$results/3-absent/err" \
    "panelshow: No HID devices with requested VID/PID found in the system."
verdict 3-absent

echo "(guest's results and console in $work; whole run $(($(date +%s) - started)) s)"
echo "usb-stack: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
