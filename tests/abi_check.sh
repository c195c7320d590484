#!/bin/sh
# The built libpanelshow against its committed ABI description (libabigail). Any change fails:
# an incompatible one must not be made under this soname, and a compatible one (an addition)
# updates the description in the same commit, with the command printed below.
#   abi_check.sh LIBRARY DESCRIPTION HEADERS_DIR
set -u
library=$1
description=$2
headers=$3
if ! command -v abidiff >/dev/null; then
    echo "abidiff is missing (abigail-tools): scripts/setup.sh test" >&2
    exit 77
fi
abidiff --headers-dir2 "$headers" "$description" "$library"
status=$?
update="abidw --headers-dir $headers --drop-private-types --no-corpus-path --out-file $description $library"
if [ $((status & 8)) -ne 0 ]; then
    echo "abi_check: an INCOMPATIBLE change to the ABI of libpanelshow.so.1 (see above)" >&2
    exit 1
elif [ $((status & 4)) -ne 0 ]; then
    echo "abi_check: the ABI changed compatibly; if that is meant, record it: $update" >&2
    exit 1
elif [ "$status" -ne 0 ]; then
    echo "abi_check: abidiff failed ($status)" >&2
    exit 1
fi
echo "abi_check: the ABI is the one described in $description"
