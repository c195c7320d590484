"""--watch: what a watcher costs while nothing happens, and how soon a new picture reaches the
panel. Called by run.py (`bench/run.sh --only watch`); every watcher runs on the virtual panel
in a fresh directory of its own, except the one that waits with the system's hidapi.

Idle: the CPU a watcher uses in a fixed window once it has nothing to do, read from
/proc/PID/task/*/schedstat (nanoseconds on the CPU, the sum getrusage reports; the ticks of
/proc/PID/stat are 10 ms, as large as the target) before and after the window; the whole
life's user + sys from wait4() is given beside it.

Latency: the watcher's virtual panel stamps each log line with CLOCK_MONOTONIC
(VIRTUAL_PANEL_LOG_TIMES=1); this script takes the same clock just before the close() of a
file rewritten in place, or the rename() of one written beside it. The difference, to the first
report of the new frame (its hello), is everything the watcher does for a change: inotify's
wake-up, reading the file, decoding, scaling and packing, taking the lock, the first hid_write.
"""

import os
import signal
import statistics
import subprocess
import tempfile
import time

FILE = "photo-240x320.png"
NEXT = "photo-240x320-next.png"  # the same scene a moment later: every change is a new frame
IDLE_TARGET_MS = 10.0             # CPU a minute: file unchanged, display attached or awaited
LATENCY_ALLOWANCE_MS = 20.0       # beyond the decode
HELLO = "write 64 0001"
END = "write 64 0003"
DECODES_PER_ROUND = 5
WAIT_LIMIT = 10.0                 # seconds for anything the watcher should do at once


class Watcher:
    """A `panelshow --watch` process with its own panel directory, log and standard error."""

    def __init__(self, build, picture, scratch, virtual=True, extra_env=None, argv=None):
        self.dir = tempfile.mkdtemp(prefix="watch-", dir=scratch)
        self.log = os.path.join(self.dir, "panel.log")
        self.err = os.path.join(self.dir, "stderr.txt")
        env = dict(os.environ)
        if virtual:
            env.update({"LD_LIBRARY_PATH": os.path.join(build, "virtual-panel.d"),
                        "VIRTUAL_PANEL_DIR": os.path.join(self.dir, "panel"),
                        "VIRTUAL_PANEL_LOG": self.log})
        env.update(extra_env or {})
        argv = argv or [os.path.join(build, "panelshow"), "--watch", picture]
        actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 2, self.err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                    0o644)]
        self.pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        self.status = None
        self.rusage = None

    def alive(self):
        if self.status is None:
            pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status, self.rusage = os.waitstatus_to_exitcode(status), usage
        return self.status is None

    def cpu_ns(self):
        """Nanoseconds on the CPU so far, all threads."""
        total = 0
        tasks = "/proc/%d/task" % self.pid
        for task in os.listdir(tasks):
            with open(os.path.join(tasks, task, "schedstat")) as f:
                total += int(f.read().split()[0])
        return total

    def wakeups(self):
        """Context switches so far: each return from ppoll is one."""
        count = 0
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    count += int(line.split()[1])
        return count

    def stderr_text(self):
        with open(self.err, errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM, then the exit status and the whole life's user + sys seconds."""
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
            _, status, usage = os.wait4(self.pid, 0)
            self.status, self.rusage = os.waitstatus_to_exitcode(status), usage
        return self.status, self.rusage.ru_utime + self.rusage.ru_stime


class Log:
    """The panel's log read as it grows: (line, time) pairs, time None without times."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = ""

    def new_lines(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as f:
            f.seek(self.offset)
            text = f.read()
            self.offset = f.tell()
        text = self.partial + text
        lines = text.split("\n")
        self.partial = lines.pop()
        out = []
        for line in lines:
            stamp = None
            head, _, tail = line.rpartition(" t=")
            if head:
                line, stamp = head, float(tail)
            out.append((line, stamp))
        return out


def wait_for(condition, what, watcher, step=0.005):
    deadline = time.monotonic() + WAIT_LIMIT
    while True:
        found = condition()
        if found:
            return found
        if not watcher.alive():
            raise RuntimeError("the watcher ended (status %s) waiting for %s: %s" % (
                watcher.status, what, watcher.stderr_text().strip()))
        if time.monotonic() > deadline:
            raise RuntimeError("no %s within %g s" % (what, WAIT_LIMIT))
        time.sleep(step)


def lines_until_end(log, watcher):
    """Reads the log until a frame's end report; returns every line read."""
    seen = []

    def ended():
        seen.extend(log.new_lines())
        return any(line.startswith(END) for line, _ in seen)
    wait_for(ended, "end report", watcher)
    return seen


def busy_cores():
    """(busy jiffies, all jiffies) of the whole machine, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


def measure_idle(build, inputs_dir, scratch, seconds, log):
    """Three watchers side by side through one window; returns rows of results."""
    picture_dir = tempfile.mkdtemp(prefix="idle-", dir=scratch)
    picture = os.path.join(picture_dir, FILE)
    with open(os.path.join(inputs_dir, FILE), "rb") as f, open(picture, "wb") as out:
        out.write(f.read())

    cases = []
    attached = Watcher(build, picture, scratch)
    cases.append(("display attached, file unchanged (virtual panel)", attached, True))
    absent = Watcher(build, picture, scratch, extra_env={"VIRTUAL_PANEL_FAULT": "absent"})
    cases.append(("no display (virtual panel)", absent, True))
    # The system's own hidapi enumerates through udev at each look; only where no real display
    # is attached, which the watcher would otherwise draw on.
    listing = subprocess.run([os.path.join(build, "panelshow"), "--list"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
    system_note = None
    if listing.returncode == 1 and not listing.stdout.strip():
        cases.append(("no display (system hidapi, %d hidraw devices)" % hidraw_count(),
                      Watcher(build, picture, scratch, virtual=False), True))
    else:
        system_note = "a display is attached to this machine: not run on the system's hidapi"
    floor = Watcher(build, picture, scratch, argv=[
        os.path.join(build, "bench", "tick_floor"), str(int(seconds) + 60)])
    cases.append(("reference: a process that only wakes once a second (`tick_floor`)", floor,
                  False))

    try:
        wait_for(lambda: any(l.startswith(END) for l, _ in Log(attached.log).new_lines()),
                 "first frame", attached)
        for _, watcher, _ in cases[1:-1]:
            wait_for(lambda: "waiting for" in watcher.stderr_text(), "waiting message", watcher)
        time.sleep(0.5)  # past the frame's last steps and the first tick
        log("  idle window of %g s, %d watchers" % (seconds, len(cases)))
        log_size = os.path.getsize(attached.log)
        start = [(w.cpu_ns(), w.wakeups()) for _, w, _ in cases]
        machine_start = busy_cores()
        time.sleep(seconds)
        for name, watcher, _ in cases:
            if not watcher.alive():
                raise RuntimeError("%s ended in the window (status %s): %s" % (
                    name, watcher.status, watcher.stderr_text().strip()))
        end = [(w.cpu_ns(), w.wakeups()) for _, w, _ in cases]
        machine_end = busy_cores()
        sent_nothing = os.path.getsize(attached.log) == log_size
    finally:
        results = [w.stop() for _, w, _ in cases]

    rows = []
    for (name, watcher, judged), (cpu0, wake0), (cpu1, wake1), (status, whole) in zip(
            cases, start, end, results):
        per_minute = (cpu1 - cpu0) / 1e6 * 60 / seconds
        rows.append({"name": name, "cpu_ms_per_min": per_minute,
                     "wakeups_per_min": (wake1 - wake0) * 60 / seconds,
                     "whole_cpu_ms": whole * 1000, "status": status, "judged": judged,
                     "watcher": watcher is not floor, "attached": watcher is attached})
    busy = machine_end[0] - machine_start[0]
    total = machine_end[1] - machine_start[1]
    machine = {"cores_busy": (os.cpu_count() or 1) * busy / total if total else float("nan"),
               "sent_nothing": sent_nothing, "system_note": system_note}
    return rows, machine


def hidraw_count():
    try:
        return len(os.listdir("/sys/class/hidraw"))
    except OSError:
        return 0


def decode_seconds(build, path):
    """Median wall time of one decode of the file with the same library, in one process."""
    out = subprocess.run([os.path.join(build, "bench", "decode_limit"), "--times",
                          str(DECODES_PER_ROUND), path], capture_output=True, text=True,
                         check=True).stdout
    return statistics.median(float(x) for x in out.split())


def measure_latency(build, inputs_dir, scratch, rounds, log):
    """rounds changes of each kind, alternating, the two pictures in turn."""
    directory = tempfile.mkdtemp(prefix="latency-", dir=scratch)
    picture = os.path.join(directory, FILE)
    contents, sources = [], []
    for name in (FILE, NEXT):
        sources.append(os.path.join(inputs_dir, name))
        with open(sources[-1], "rb") as f:
            contents.append(f.read())
    with open(picture, "wb") as f:
        f.write(contents[0])

    watcher = Watcher(build, picture, scratch, extra_env={"VIRTUAL_PANEL_LOG_TIMES": "1"})
    log_reader = Log(watcher.log)
    results = {"rename": [], "in place": []}
    try:
        lines_until_end(log_reader, watcher)
        for i in range(2 * rounds):
            kind = "rename" if i % 2 == 0 else "in place"
            shown = (i + 1) % 2  # contents[0] is on the panel at the start
            decode = decode_seconds(build, sources[shown])
            time.sleep(0.05)  # the watcher back in ppoll, the decoder's exit done
            if kind == "rename":
                beside = os.path.join(directory, "." + FILE + ".new")
                with open(beside, "wb") as f:
                    f.write(contents[shown])
                changed = time.clock_gettime(time.CLOCK_MONOTONIC)
                os.rename(beside, picture)
            else:
                fd = os.open(picture, os.O_WRONLY | os.O_TRUNC)
                os.write(fd, contents[shown])
                changed = time.clock_gettime(time.CLOCK_MONOTONIC)
                os.close(fd)
            seen = lines_until_end(log_reader, watcher)
            hellos = [t for line, t in seen if line.startswith(HELLO)]
            ends = [t for line, t in seen if line.startswith(END)]
            if len(hellos) != 1 or hellos[0] is None:
                raise RuntimeError("%d hellos for one change" % len(hellos))
            results[kind].append({"latency": hellos[0] - changed, "decode": decode,
                                  "frame": ends[-1] - changed})
        status, _ = watcher.stop()
        if status != 0:
            raise RuntimeError("the watcher exited with status %d" % status)
    finally:
        watcher.stop()
    return results


def measure(build, inputs_dir, scratch, idle_seconds, rounds, log):
    """Markdown lines of the section's body and whether every target was met."""
    log("watch: idle, %g s window" % idle_seconds)
    idle_rows, machine = measure_idle(build, inputs_dir, scratch, idle_seconds, log)
    log("watch: latency, %d rounds of each change" % rounds)
    latency = measure_latency(build, inputs_dir, scratch, rounds, log)

    met = True
    lines = [
        "### Idle",
        "",
        "One window of %g s, the watchers side by side, each %s; CPU scaled to a minute. "
        "Machine during the window: %.2f of %d cores busy (other work included)." % (
            idle_seconds, "on a 240x320 PNG in a directory of its own",
            machine["cores_busy"], os.cpu_count() or 0),
        "",
        "| watcher | CPU ms a minute | wake-ups a minute | whole life user + sys ms | exit "
        "status | target |",
        "|---|---:|---:|---:|---:|---|",
    ]
    for row in idle_rows:
        target = "–"
        if row["judged"]:
            quiet = machine["sent_nothing"] or not row["attached"]
            ok = row["cpu_ms_per_min"] < IDLE_TARGET_MS and quiet
            met = met and ok
            target = "< %g ms %s" % (IDLE_TARGET_MS, "met" if ok else "**missed**")
            if not quiet:
                target += " (it sent reports while idle)"
        lines.append("| %s | %.2f | %.0f | %s | %s | %s |" % (
            row["name"], row["cpu_ms_per_min"], row["wakeups_per_min"],
            "%.1f" % row["whole_cpu_ms"] if row["watcher"] else "–",
            row["status"] if row["watcher"] else "–", target))
    if machine["system_note"]:
        lines += ["", machine["system_note"] + "."]
    lines += [
        "",
        "### Latency",
        "",
        "%d changes of each kind, alternating, between two 240x320 PNGs of the same scene "
        "(`%s`, `%s`, %s and %s bytes). Decode: `decode_limit --times %d` on the picture about "
        "to be shown, median of one decode, just before each change." % (
            len(latency["rename"]), FILE, NEXT,
            format(os.path.getsize(os.path.join(inputs_dir, FILE)), ","),
            format(os.path.getsize(os.path.join(inputs_dir, NEXT)), ","), DECODES_PER_ROUND),
        "",
        "| change | first report ms, median | worst | decode ms, median | first report − "
        "decode ms, median | worst | whole frame ms, median | target |",
        "|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    for kind, runs in latency.items():
        ms = lambda key: [1000 * r[key] for r in runs]
        over = [1000 * (r["latency"] - r["decode"]) for r in runs]
        ok = max(over) <= LATENCY_ALLOWANCE_MS
        met = met and ok
        lines.append("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | ≤ decode + %g ms %s |" % (
            "write beside, rename()" if kind == "rename" else "rewrite in place, close()",
            statistics.median(ms("latency")), max(ms("latency")),
            statistics.median(ms("decode")), statistics.median(over), max(over),
            statistics.median(ms("frame")), LATENCY_ALLOWANCE_MS,
            "met (worst)" if ok else "**missed** (worst)"))
    return lines, met
