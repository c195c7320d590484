#!/bin/bash
# The bash completion offers what panelshow takes.
#   completion_test.sh COMPLETION_FILE SCRATCH_DIR OPTION_TABLE
# OPTION_TABLE prints the command line's options (tests/option_table.cpp).
set -u
source "$1"
table=$("$3") || exit 1
dir=$2/completion
rm -rf "$dir"
mkdir -p "$dir/pictures.d" && cd "$dir" || exit 1
touch a.png b.jpg c.jpeg d.gif e.JPG f.txt g.png.bak h.webp IMG_1.HEIC i.avif j.heic

# A stand-in for the installed panelshow: two displays, the second without a serial.
panelshow() {
    [ "$1" = --list ] && printf '/dev/hidraw0\tVP0001\tmaker\tpanel\n/dev/hidraw3\t-\t-\t-\n'
}

failures=0
# offers "WORDS..." EXPECTED: completing the last word of the line (an empty one after a space).
offers() {
    read -r -a COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _panelshow
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    if [ "$got" != "$2 " ]; then
        echo "FAIL '$1': got '$got', expected '$2 '"
        failures=$((failures + 1))
    fi
}

offers "panelshow --de" "--device"
offers "panelshow -n --d" "--dashboard --device --dither"
offers "panelshow --fit c" "contain cover"
offers "panelshow --fit = " "contain cover stretch"
offers "panelshow --rotate = 9" "90"
offers "panelshow --dither " "diffusion none ordered"
offers "panelshow --resample a" "area"
offers "panelshow -d " "/dev/hidraw0 /dev/hidraw3 VP0001"
offers "panelshow --device V" "VP0001"
offers "panelshow --background " "blur"
offers "panelshow --caption {da" "{date}"
offers "panelshow --caption {date}\\n{p" "{date}\\n{people} {date}\\n{place}"
offers "panelshow --caption x" ""
offers "panelshow --caption-position " "bottom top"
offers "panelshow --capt" "--caption --caption-date --caption-date-fallback --caption-position --caption-size"
offers "panelshow --caption-date-fallback " "file none"
offers "panelshow --caption-size " ""
offers "panelshow -n " "a.png b.jpg c.jpeg d.gif h.webp i.avif j.heic pictures.d"
offers "panelshow --photo a" "a.png"
offers "panelshow --type " "auto gif heif jpeg png webp"
offers "panelshow -t w" "webp"
offers "panelshow --t" "--type"
offers "panelshow --photo " "IMG_1.HEIC a.png b.jpg c.jpeg d.gif e.JPG h.webp i.avif j.heic pictures.d"
offers "panelshow -t auto I" "IMG_1.HEIC"
offers "panelshow --sl" "--slideshow"
offers "panelshow --slideshow --order " "date name shuffle"
offers "panelshow --slideshow --interval " ""
offers "panelshow --slideshow -r " "IMG_1.HEIC a.png b.jpg c.jpeg d.gif e.JPG f.txt g.png.bak h.webp i.avif j.heic pictures.d"
# Every option of the command line's table and --send (which only begins a command line), and
# nothing else; every value it takes by name, after its long and its short form.
names=$({ cut -f 1 <<<"$table" | sed 's/^/--/'; echo --send; } | sort | tr '\n' ' ')
offers "panelshow --" "${names% }"
while IFS=$'\t' read -r name letter values; do
    [ -n "$values" ] && [ "$values" != "*" ] || continue
    sorted=$(tr ' ' '\n' <<<"$values" | sort | tr '\n' ' ')
    offers "panelshow --$name " "${sorted% }"
    [ "$letter" = - ] || offers "panelshow -$letter " "${sorted% }"
done <<<"$table"

offers "panelshow --slideshow --con" "--control"
offers "panelshow --slideshow --mqtt" "--mqtt --mqtt-name --mqtt-password-file"
offers "panelshow --slideshow --mqtt m" "mqtt:// mqtts://"
offers "panelshow --slideshow --immich" "--immich --immich-key-file --immich-refresh"
offers "panelshow --slideshow --immich h" "http:// https://"
offers "panelshow --slideshow --caption {ye" "{years_ago}"
offers "panelshow --send a.png s" "set-interval show status subscribe"
offers "panelshow --send a.png show h" "h.webp"
offers "panelshow --send a.png next " ""
offers "panelshow --send a.png w" "wake"
offers "panelshow --send a.png pa" "page pause"
offers "panelshow --send-timeout 5 --send a.png s" "set-interval show status subscribe"
offers "panelshow --send-timeout=5 --send a.png show h" "h.webp"
offers "panelshow --send-timeout " ""
[ "$failures" -eq 0 ] && echo "completion: all cases pass"
[ "$failures" -eq 0 ]
