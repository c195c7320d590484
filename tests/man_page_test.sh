#!/bin/sh
# The man page as man shows it: groff has nothing to warn of, and the JSON the page gives as
# examples (the control socket's request and answer) survives rendering, so that a line copied
# from the terminal is JSON. Skipped where man or groff is not installed.
#   tests/man_page_test.sh MAN_PAGE
set -eu
page=$1
command -v man >/dev/null 2>&1 && command -v groff >/dev/null 2>&1 ||
    { echo "man or groff is not installed"; exit 77; }
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    printf 'groff warns:\n%s\n' "$warnings" >&2
    exit 1
fi
rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1)
printf '%s\n' "$rendered" | python3 -c '
import json, sys
lines = [line.strip() for line in sys.stdin if line.strip().startswith("{\"")]
if len(lines) < 2:
    sys.exit("the rendered page has no JSON example: %r" % lines)
for line in lines:
    try:
        json.loads(line.replace("...", "null"))
    except ValueError as error:
        sys.exit("not JSON as rendered: %s (%s)" % (line, error))
    print("ok:", line)
'
