#!/bin/sh
# Installs what is missing, builds panelshow and shows the test card: on the display when one
# is attached, otherwise on the virtual panel, whose picture is written to a PNG file. Each step
# is said as it is taken, and the build shows its progress.
set -eu
cd "$(dirname "$0")/.."

echo "== 1/3 Debian packages for the build (scripts/setup.sh build): installing any missing"
scripts/setup.sh build

jobs="$(nproc 2>/dev/null || echo 2)"
echo "== 2/3 Building panelshow and the virtual panel in build/default ($jobs jobs; a minute or two the first time on a quiet machine)"
cmake -S . -B build/default -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/default -j "$jobs"

card=examples/test-card.png
# The kernel names HID devices BUS:VENDOR:PRODUCT.INSTANCE.
if ls /sys/bus/hid/devices/ 2>/dev/null | grep -qi '^[0-9a-f]*:1FC9:100B\.'; then
    echo "== 3/3 Showing $card on the display"
    exec build/default/panelshow -n "$card"
fi

preview="$(pwd)/build/default/test-card-preview.png"
rm -f "$preview"
echo "== 3/3 No display attached: showing $card on the virtual panel"
VIRTUAL_PANEL_SNAPSHOT="$preview" build/default/virtual-panel build/default/panelshow -n "$card"
echo "The virtual panel's picture: $preview"
