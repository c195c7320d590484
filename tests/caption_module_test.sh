#!/bin/sh
# The caption module as a program or a library loads it: one symbol exported, libheif not
# needed, found beside the file that loads it (through links too), every path tried named when
# it is missing, and a module of another interface refused.
#   caption_module_test.sh PANELSHOW MODULE OTHER_VERSION_MODULE OTHER_SIZE_MODULE PROBE_LIBRARY
#                          PROBE_LOADER LAUNCHER PICTURE SCRATCH
# The probe library holds the loader as libpanelshow does; the probe loader prints what it says.
set -u
panelshow=$1
module=$2
other_version=$3
other_size=$4
probe=$5
probe_loader=$6
launcher=$7
picture=$8
scratch=$9/caption-module
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

exported=$(nm -D --defined-only "$module" | awk '{ print $NF }')
[ "$exported" = panelshow_caption_functions ] ||
    fail "the module exports $(echo "$exported" | wc -l) symbols: $(echo "$exported" | tr '\n' ' ')"
if readelf -d "$module" | grep -q 'NEEDED.*libheif'; then
    fail "the module links libheif: $(readelf -d "$module" | grep NEEDED)"
fi
if ldd "$module" | grep -q libheif; then
    fail "the module loads libheif through a library it links: $(ldd "$module" | grep -B99 libheif)"
fi

# A copy of the program in a folder of its own, with the module (or another) beside it or not.
rm -rf "$scratch"
mkdir -p "$scratch/bin" "$scratch/elsewhere"
cp "$panelshow" "$scratch/bin/panelshow"
run() {  # run PROGRAM: the caption run's standard error; its status must be 0
    VIRTUAL_PANEL_DIR="$scratch/panel" VIRTUAL_PANEL_LOG="$scratch/log" \
        "$launcher" "$1" --caption '{name}' "$picture" </dev/null >/dev/null 2>"$scratch/err"
    status=$?
    [ "$status" -eq 0 ] || fail "$1 ended with $status: $(cat "$scratch/err")"
    cat "$scratch/err"
}

said=$(run "$scratch/bin/panelshow")
grep '^write' "$scratch/log" >"$scratch/uncaptioned"
rm -f "$scratch/log"
for path in "$scratch/bin/panelshow-captions.so" "$scratch/bin/../lib/panelshow/panelshow-captions.so"; do
    case $said in
        "panelshow: captions cannot be written: no caption module: tried "*"$path (cannot open shared object file: No such file or directory)"*) ;;
        *) fail "without the module, the message does not name $path: $said" ;;
    esac
done
[ "$(echo "$said" | grep -o '(cannot open' | wc -l)" -ge 3 ] ||
    fail "without the module, the installed folder is not tried: $said"

for other in "$other_version" "$other_size"; do
    cp "$other" "$scratch/bin/panelshow-captions.so"
    said=$(run "$scratch/bin/panelshow")
    case $said in
        "panelshow: captions cannot be written: $scratch/bin/panelshow-captions.so is a caption module of interface "*", this panelshow needs "*) ;;
        *) fail "a module of another interface ($(basename "$other")) is not refused: $said" ;;
    esac
    rm -f "$scratch/log"
done

cp "$module" "$scratch/bin/panelshow-captions.so"
ln -s "$scratch/bin/panelshow" "$scratch/elsewhere/panelshow"
for program in "$scratch/bin/panelshow" "$scratch/elsewhere/panelshow"; do
    said=$(run "$program")
    [ -z "$said" ] || fail "$program does not find the module beside its file: $said"
    grep '^write' "$scratch/log" | cmp -s - "$scratch/uncaptioned" &&
        fail "$program sent the frame without its caption"
    rm -f "$scratch/log"
done

# The loader in a library: the module beside it or in its panelshow folder, found through a
# link to the library from elsewhere too (as the Python package's), and nothing printed.
mkdir -p "$scratch/lib/panelshow" "$scratch/python"
library=$scratch/lib/$(basename "$probe")
cp "$probe" "$library"
said=$("$probe_loader" "$library" 2>"$scratch/err")
[ -s "$scratch/err" ] && fail "the library printed: $(cat "$scratch/err")"
for path in "$scratch/lib/panelshow-captions.so" "$scratch/lib/panelshow/panelshow-captions.so"; do
    case $said in
        "no caption module: tried "*"$path (cannot open shared object file: No such file or directory)"*) ;;
        *) fail "a library without the module does not name $path: $said" ;;
    esac
done
cp "$module" "$scratch/lib/panelshow/panelshow-captions.so"
ln -s "$library" "$scratch/python/$(basename "$probe")"
for loaded in "$library" "$scratch/python/$(basename "$probe")"; do
    said=$("$probe_loader" "$loaded" 2>&1)
    [ -z "$said" ] || fail "a library loaded as $loaded does not find the module: $said"
done

[ "$failed" -eq 0 ] && echo "caption module: one symbol, no libheif, found beside its loader, refused when it is another's"
exit "$failed"
