#!/bin/sh
# /init of the test guest (see run.sh). The display is a USB HID gadget on dummy_hcd; the
# installed panelshow reaches it through hidapi, hidraw, usbhid and the USB host controller, as
# on a user's machine, and a recorder reads what the gadget receives. Each case leaves its files
# in /results/CASE; they go back to the host as a tar written onto the second disk.
export PATH=/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
exec </dev/console >/dev/console 2>&1

gadget=/sys/kernel/config/usb_gadget/panel
picture=/pictures/picture.png

say() {
    echo "usb-stack guest: [$(awk '{ printf "%.1f s", $1 }' /proc/uptime)] $*"
}

finish() {
    dmesg >/results/dmesg
    tar -cf /dev/vda -C /results .
    sync
    poweroff -f
}

give_up() {
    say "$*"
    echo "$*" >/results/guest-error
    finish
}

# Hundredths of a second since boot.
now() {
    awk '{ printf "%d", $1 * 100 }' /proc/uptime
}

wait_for_command() {  # wait_for_command COMMAND...: until it succeeds, up to 10 s
    tries=0
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -le 200 ] || return 1
        usleep 50000
    done
}

wait_for() {  # wait_for TEST-EXPRESSION: up to 10 s
    wait_for_command test "$@"
}

has_reports() {  # has_reports RECORD N: RECORD holds at least N reports
    [ "$(wc -l <"$1")" -ge "$2" ]
}

wait_for_reports() {  # wait_for_reports RECORD N: until RECORD holds N reports, up to 10 s
    wait_for_command has_reports "$@"
}

# panelshow_as CASE USER: the installed panelshow shows $picture, run as USER with nothing on
# standard input; its output, exit status and time are kept in /results/CASE.
panelshow_as() {
    dir=/results/$1
    mkdir -p "$dir"
    start=$(now)
    if [ "$2" = root ]; then
        timeout 300 /usr/bin/panelshow "$picture" </dev/null >"$dir/out" 2>"$dir/err"
    else
        timeout 300 su -s /bin/sh -c "exec /usr/bin/panelshow $picture" "$2" \
            </dev/null >"$dir/out" 2>"$dir/err"
    fi
    echo $? >"$dir/status"
    echo $(($(now) - start)) >"$dir/centiseconds"
}

# panelshow_with CASE INPUT ARGS...: as panelshow_as, run as root with ARGS and standard input
# from INPUT. With CASE/N as the case, one of several runs of a case keeps its files in N-out,
# N-err and N-status.
panelshow_with() {
    dir=/results/${1%/*}
    run=${1#*/}
    [ "$run" = "$1" ] && run="" || run="$run-"
    input=$2
    shift 2
    mkdir -p "$dir"
    start=$(now)
    timeout 300 /usr/bin/panelshow "$@" <"$input" >"$dir/${run}out" 2>"$dir/${run}err"
    echo $? >"$dir/${run}status"
    [ -n "$run" ] || echo $(($(now) - start)) >"$dir/centiseconds"
}

# start_recording CASE [LIMIT]: the recorder reads the gadget into /results/CASE/record; with
# LIMIT it stops reading after that many reports.
start_recording() {
    dir=/results/$1
    mkdir -p "$dir"
    /usr/bin/recorder /dev/hidg0 "$dir/record" ${2:-} 2>"$dir/recorder-err" &
    recorder=$!
    wait_for -e "$dir/record" || give_up "$1: the recorder did not start"
}

stop_recording() {
    dir=/results/$1
    kill -USR1 "$recorder"
    wait "$recorder"
    echo $? >"$dir/recorder-status"
    statuses=$(for f in "$dir/status" "$dir"/[0-9]-status; do [ ! -e "$f" ] || cat "$f"; done)
    say "$1: exit status $(echo $statuses), $(wc -l <"$dir/record") reports received"
}

# recorded CASE USER [LIMIT]: panelshow_as with the recorder reading the gadget.
recorded() {
    start_recording "$1" ${3:-}
    panelshow_as "$1" "$2"
    stop_recording "$1"
}

# recorded_with CASE INPUT ARGS...: panelshow_with with the recorder reading the gadget.
recorded_with() {
    start_recording "$1"
    panelshow_with "$@"
    stop_recording "$1"
}

mkdir -p /results
say "booted"

for module in $(cat /etc/usb-stack-modules); do
    modprobe "$module" || give_up "cannot load $module"
done
wait_for -b /dev/vda || give_up "no results disk"

# The display: one unnumbered 63-byte output report (and a 63-byte input report it never sends).
mount -t configfs configfs /sys/kernel/config || give_up "no configfs"
mkdir "$gadget" "$gadget/strings/0x409" "$gadget/functions/hid.usb0" "$gadget/configs/c.1"
echo 0x1fc9 >"$gadget/idVendor"
echo 0x100b >"$gadget/idProduct"
echo 0x0200 >"$gadget/bcdUSB"
echo "panelshow tests" >"$gadget/strings/0x409/manufacturer"
echo "panel display played by a gadget" >"$gadget/strings/0x409/product"
echo "PS-USB-0001" >"$gadget/strings/0x409/serialnumber"
echo 0 >"$gadget/functions/hid.usb0/protocol"
echo 0 >"$gadget/functions/hid.usb0/subclass"
echo 63 >"$gadget/functions/hid.usb0/report_length"
descriptor="06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08 95 3f 09 02 91 02 95 3f 09 03 81 02 c0"
printf "$(echo $descriptor | sed 's/\([0-9a-f][0-9a-f]\) */\\x\1/g')" \
    >"$gadget/functions/hid.usb0/report_desc"
ln -s "$gadget/functions/hid.usb0" "$gadget/configs/c.1/"
echo dummy_udc.0 >"$gadget/UDC"
wait_for -c /dev/hidraw0 || give_up "no /dev/hidraw0"
wait_for -c /dev/hidg0 || give_up "no /dev/hidg0"
say "display attached"

say "case 1: a picture of each format"
for format in png jpg gif heic; do
    picture=/pictures/picture.$format
    recorded "1-$format" root
done
picture=/pictures/picture.png

say "case 6: --list, and --device by path and by serial"
panelshow_with 6-list /dev/null --list
say "6-list: exit status $(cat /results/6-list/status)"
recorded_with 6-device-path /dev/null -n --device /dev/hidraw0 "$picture"
recorded_with 6-device-serial /dev/null -n --device PS-USB-0001 "$picture"
recorded_with 6-device-unknown /dev/null -n --device NO-SUCH-SERIAL "$picture"

say "case 7: a picture on standard input"
recorded_with 7-stdin /pictures/picture.jpg -n -

say "case 8: two runs at the same moment on the same display"
start_recording 8-together
together_start=$(now)
panelshow_with 8-together/1 /dev/null -n /pictures/picture.png &
first=$!
panelshow_with 8-together/2 /dev/null -n /pictures/picture.gif &
second=$!
wait "$first" "$second"
echo $(($(now) - together_start)) >/results/8-together/centiseconds
stop_recording 8-together

say "case 9: a watcher; the display unbound in the middle of a frame and bound again"
# The first recorder takes the first picture whole and 1000 reports of the second, then stops
# reading: the watcher's writes block, and the gadget is unbound while that frame is under way.
# Once it is bound again, a second recorder must get the second picture whole, then two more.
# A step that does not happen in time is noted in missed, and the case goes on to its end.
watch=/results/9-watch
missed() {
    echo "$1" >>"$watch/missed"
    say "9-watch: $1 did not happen"
}
elapsed() {  # elapsed FILE SINCE: the hundredths of a second since SINCE, kept in FILE
    echo $(($(now) - $2)) >"$watch/$1"
}
mkdir -p /tmp/watch "$watch"
cp /pictures/picture.png /tmp/watch/picture.png
/usr/bin/recorder /dev/hidg0 "$watch/record-1" 3521 2>"$watch/recorder-1-err" &
recorder=$!
wait_for -e "$watch/record-1" || give_up "9-watch: the recorder did not start"
start=$(now)
timeout -s KILL 120 /usr/bin/panelshow --watch -d /dev/hidraw0 /tmp/watch/picture.png \
    </dev/null >"$watch/out" 2>"$watch/err" &
watcher=$!
wait_for_reports "$watch/record-1" 2521 || missed "the first picture"
cat /pictures/second.png >/tmp/watch/picture.png  # rewritten in place
wait_for_reports "$watch/record-1" 3521 || missed "1000 reports of the second picture"
kill "$recorder"
wait "$recorder"
unbound=$(now)
echo "" >"$gadget/UDC"
wait_for -s "$watch/err" || missed "the watcher saying that it waits"
elapsed unbound-to-waiting "$unbound"
wait_for ! -e /dev/hidraw0 || missed "/dev/hidraw0 gone"
echo dummy_udc.0 >"$gadget/UDC"
bound=$(now)
wait_for -c /dev/hidg0 || missed "/dev/hidg0 back"
/usr/bin/recorder /dev/hidg0 "$watch/record-2" 2>"$watch/recorder-2-err" &
recorder=$!
wait_for -e "$watch/record-2" || missed "the second recorder"
wait_for -c /dev/hidraw0 || missed "/dev/hidraw0 back"
elapsed bound-to-node "$bound"
wait_for_reports "$watch/record-2" 1 || missed "a report on the new node"
elapsed bound-to-report "$bound"
wait_for_reports "$watch/record-2" 2521 || missed "the second picture whole on the new node"
elapsed bound-to-frame "$bound"
cp /pictures/third.png /tmp/watch/new.png
mv /tmp/watch/new.png /tmp/watch/picture.png  # replaced by rename
wait_for_reports "$watch/record-2" 5042 || missed "the third picture"
cat /pictures/picture.png >/tmp/watch/picture.png  # rewritten in place
wait_for_reports "$watch/record-2" 7563 || missed "the first picture again"
kill -TERM "$watcher"
wait "$watcher"
echo $? >"$watch/status"
elapsed centiseconds "$start"
kill -USR1 "$recorder"
wait "$recorder"
echo $? >"$watch/recorder-2-status"
seconds_in() {
    awk '{ printf "%.2f s", $1 / 100 }' "$watch/$1"
}
say "9-watch: exit status $(cat "$watch/status"), $(wc -l <"$watch/record-1") + $(wc -l <"$watch/record-2") reports received; the watcher waited $(seconds_in unbound-to-waiting) after the unbind; after the bind, the node was back in $(seconds_in bound-to-node), the first report came $(seconds_in bound-to-report), the whole frame $(seconds_in bound-to-frame)"

say "case 2: an ordinary user, the device node root-only"
ls -l /dev/hidraw0 >/results/node-before-udev
recorded 2-denied user

say "case 4: the udev rule, applied by Debian's udev"
# logind's record of the seat: user 1000 has the active session on seat0. It is the one part of
# a desktop played here; udev's uaccess builtin reads it to give that user an ACL on the node.
mkdir -p /run/systemd/seats
printf 'ACTIVE=c1\nACTIVE_UID=1000\n' >/run/systemd/seats/seat0
rule=/usr/lib/udev/rules.d/70-panelshow.rules
mv "$rule" /root/  # first without it: Debian's own rules must not be what opens the node
mkdir -p /results/4-udev
# Each udevd reads the rules as they are when it starts: a reload asked of a running udevd was
# seen to come after the trigger's event. It answers a ping only once it listens for the
# kernel's events as well, so the trigger that follows is not lost.
start_udevd() {  # start_udevd LOG
    /usr/lib/systemd/systemd-udevd >"$1" 2>&1 &
    udevd=$!
    wait_for_command udevadm control --ping --timeout=1 || give_up "udevd did not start"
    udevadm trigger --settle --action=add --subsystem-match=hidraw
    udevadm settle --timeout=10
}
start_udevd /results/4-udev/udevd-without-rule.log
recorded 4-without-rule user
udevadm control --exit
wait "$udevd"
mv /root/70-panelshow.rules "$rule"
start_udevd /results/4-udev/udevd.log
# The ACL is udev's last step for the node: wait for the tag it leaves, with a deadline.
has_uaccess_tag() {
    udevadm info --query=property --name=/dev/hidraw0 | grep -q '^CURRENT_TAGS=.*:uaccess:'
}
wait_for_command has_uaccess_tag || say "4-with-rule: no uaccess tag after 10 s"
udevadm info --query=all --name=/dev/hidraw0 >/results/4-udev/info
ls -l /dev/hidraw0 >/results/4-udev/node
recorded 4-with-rule user

say "case 5: a display that stops taking reports after 1000"
recorded 5-stops root 1000

say "case 3: no display"
echo "" >"$gadget/UDC"
wait_for ! -e /dev/hidraw0 || give_up "/dev/hidraw0 stays after the gadget is unbound"
panelshow_as 3-absent root
say "3-absent: exit status $(cat /results/3-absent/status)"

finish
