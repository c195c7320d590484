#!/usr/bin/python3
"""--dashboard: what a turn costs and what the dashboard costs while its values stand still.

  bench/dashboard.py BUILD_DIR [--seconds S] [--rounds N]

BUILD_DIR is a build with -DPANELSHOW_BENCH=ON (build/bench after bench/run.sh). Both read the
recorded /proc and /sys of an AMD desktop (tests/dashboard-trees/amd-desktop) through HOST_PROC
and HOST_SYS; the tree stands still, so every value does too (the disks' space is "–": the tree
has no host root to read it under, and this machine's own disk is never taken for the host's).

A turn: `dashboard_page` samples and draws the first page of themes/system.toml in process,
the sample clock advanced a second a round (CPU time; medians while the graphs' history fills
and once it is full).

Running: `panelshow --dashboard` on the virtual panel with the same theme at a 1 s interval.
Its graphs' line grows at each sample while their 120 s of history fills, and each of those
frames is sent; the window (CPU from /proc/PID/task/*/schedstat, scaled to a minute) starts
once the history is full, when only the clock's minute changes what is drawn. Peak memory is
VmHWM at the end. Prints lines to paste into RESULTS.md.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import watch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TREE = os.path.join(ROOT, "tests", "dashboard-trees", "amd-desktop")
THEME = os.path.join(ROOT, "themes", "system.toml")
TURN_TARGET_MS = 5.0
RUNNING_TARGET_MS = 5.0 * 60   # CPU a minute: 0.5 % of one core
PEAK_TARGET_MIB = 40.0
HISTORY_SECONDS = 120          # the theme's longest graph


def tree_environment():
    return {"HOST_PROC": os.path.join(TREE, "proc"), "HOST_SYS": os.path.join(TREE, "sys")}


def verdict(ok):
    return "ok" if ok else "MISSED"


def turn(build, rounds):
    env = dict(os.environ, **tree_environment())
    out = subprocess.run([os.path.join(build, "bench", "dashboard_page"), THEME, str(rounds)],
                         env=env, check=True, capture_output=True, text=True).stdout
    figures = dict((line.split()[0], float(line.split()[1])) for line in out.splitlines())
    ok = figures["filling_ms"] <= TURN_TARGET_MS and figures["steady_ms"] <= TURN_TARGET_MS
    print("| sample and draw one page of `system`, CPU | first %.2f ms; median %.2f ms while the "
          "history fills, %.2f ms once full (worst %.2f of %d) | ≤ %g ms | %s |"
          % (figures["first_ms"], figures["filling_ms"], figures["steady_ms"],
             figures["steady_worst_ms"], rounds, TURN_TARGET_MS, verdict(ok)))
    return ok


def hellos(path):
    with open(path, errors="replace") as f:
        return sum(1 for line in f if watch.HELLO in line)


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        match = re.search(r"VmHWM:\s+(\d+) kB", f.read())
    return int(match.group(1)) / 1024


def running(build, scratch, seconds):
    theme = os.path.join(scratch, "system-1s.toml")
    with open(THEME) as f:
        text = f.read()
    with open(theme, "w") as f:
        f.write(re.sub(r'(?m)^interval = ".*"$', 'interval = "1s"', text))
    shown = watch.Watcher(build, None, scratch, extra_env=tree_environment(),
                          argv=[os.path.join(build, "panelshow"), "--dashboard", theme])
    try:
        watch.wait_for(lambda: os.path.exists(shown.log) and hellos(shown.log) > 0,
                       "the first frame", shown)
        time.sleep(HISTORY_SECONDS + 5)
        filled = hellos(shown.log)
        before, wakes = shown.cpu_ns(), shown.wakeups()
        time.sleep(seconds)
        used = (shown.cpu_ns() - before) / 1e6 * 60 / seconds
        wakes = shown.wakeups() - wakes
        sent = hellos(shown.log) - filled
        peak = peak_mib(shown.pid)
        said = shown.stderr_text()
    finally:
        status, life = shown.stop()
    ok = used <= RUNNING_TARGET_MS and peak <= PEAK_TARGET_MIB
    print("| `--dashboard system` at 1 s, values still, history full | %.1f ms CPU a minute "
          "(%.3f %% of a core) over %g s, %d wake-ups, %d frame(s) sent (the clock's minute); "
          "%d frames while the history filled | ≤ %g ms | %s |"
          % (used, used / 600, seconds, wakes, sent, filled, RUNNING_TARGET_MS,
             verdict(used <= RUNNING_TARGET_MS)))
    print("| its peak memory (VmHWM) | %.1f MiB; whole life %.2f s CPU | ≤ %g MiB | %s |"
          % (peak, life, PEAK_TARGET_MIB, verdict(peak <= PEAK_TARGET_MIB)))
    if said.strip():
        print("standard error: " + said.strip())
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rounds", type=int, default=300)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    scratch = tempfile.mkdtemp(prefix="panelshow-dashboard-")
    try:
        print("| Measure | Result | Target | |")
        print("|---|---|---|---|")
        ok = turn(build, options.rounds)
        ok = running(build, scratch, options.seconds) and ok
        return 0 if ok else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
