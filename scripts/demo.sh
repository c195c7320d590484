#!/bin/sh
# Installs what is missing, builds panelshow and shows the test card: on the display when one
# is attached, otherwise on the virtual panel, whose picture is written to a PNG file.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh build

cmake -S . -B build/default -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/default -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

card=examples/test-card.png
# The kernel names HID devices BUS:VENDOR:PRODUCT.INSTANCE.
if ls /sys/bus/hid/devices/ 2>/dev/null | grep -qi '^[0-9a-f]*:1FC9:100B\.'; then
    echo "Showing $card on the display."
    exec build/default/panelshow "$card"
fi

preview="$(pwd)/build/default/test-card-preview.png"
rm -f "$preview"
echo "No display attached: showing $card on the virtual panel."
VIRTUAL_PANEL_SNAPSHOT="$preview" build/default/virtual-panel build/default/panelshow "$card" </dev/null
echo "The virtual panel's picture: $preview"
