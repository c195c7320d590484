"""--slideshow: how soon a picture goes out when its interval ends, what a show costs between
pictures, and a folder of 100,000 pictures. Every show runs on the virtual panel in a fresh
directory of its own; the pictures are drawn here (Pillow), as the benchmark's other inputs are
drawn by make_inputs.

Latency: the virtual panel stamps each log line with CLOCK_MONOTONIC (VIRTUAL_PANEL_LOG_TIMES=1).
A show's interval runs from the start of one picture's frame; its end is the hello of one frame
plus the interval, so the time from there to the next hello is everything the show does when the
time comes: the wake-up, the picture made ready during the interval taken up, the lock, the
first hid_write.

Idle: the CPU a show uses in a window between two pictures of a long interval, after the next
one was made ready, read from /proc/PID/task/*/schedstat.

A large folder: 100,000 small PNGs (on /dev/shm: a small file takes a 4 KiB block on a disk).
The time from the start to the first hello, the peak resident set (VmHWM) after 1,000 pictures,
and the resident set after 100 and after 1,000 pictures shown back to back.

    python3 bench/slideshow.py BUILD_DIR [--changes N] [--idle-seconds S] [--pictures N]
"""

import argparse
import io
import os
import random
import shutil
import signal
import statistics
import tempfile
import time

HELLO = "write 64 0001"
WAIT_LIMIT = 60.0
LATENCY_TARGET_MS = 20.0
IDLE_TARGET_MS = 10.0
FIRST_FRAME_TARGET_S = 2.0
PEAK_RSS_TARGET_MIB = 48.0
RSS_GROWTH_TARGET_MIB = 1.0


def photo(seed, size=(240, 320)):
    """A PNG of gradients and noise: each seed its own picture, none of them flat."""
    from PIL import Image  # here: the shows run without Pillow where no picture is drawn
    rng = random.Random(seed)
    image = Image.new("RGB", size)
    base = [rng.randrange(256) for _ in range(3)]
    image.putdata([((base[0] + x) % 256, (base[1] + y) % 256,
                    (base[2] + rng.randrange(32)) % 256)
                   for y in range(size[1]) for x in range(size[0])])
    out = io.BytesIO()
    image.save(out, "PNG")
    return out.getvalue()


class Show:
    """A `panelshow --slideshow` process on its own virtual panel."""

    def __init__(self, build, scratch, args, times=False):
        self.dir = tempfile.mkdtemp(prefix="show-", dir=scratch)
        self.log = os.path.join(self.dir, "panel.log")
        self.err = os.path.join(self.dir, "stderr.txt")
        env = dict(os.environ)
        env.update({"LD_LIBRARY_PATH": os.path.join(build, "virtual-panel.d"),
                    "VIRTUAL_PANEL_DIR": os.path.join(self.dir, "panel"),
                    "VIRTUAL_PANEL_LOG": self.log})
        if times:
            env["VIRTUAL_PANEL_LOG_TIMES"] = "1"
        argv = [os.path.join(build, "panelshow"), "--slideshow"] + args
        actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 2, self.err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                    0o644)]
        self.started = time.clock_gettime(time.CLOCK_MONOTONIC)
        self.pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        self.rusage = None
        self.offset, self.partial, self.found = 0, "", []

    def hellos(self):
        """The times of the hellos so far (None without times), the log read as it grows."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            f.seek(self.offset)
            text = self.partial + f.read()
            self.offset = f.tell()
        lines = text.split("\n")
        self.partial = lines.pop()
        for line in lines:
            if line.startswith(HELLO):
                head, _, tail = line.rpartition(" t=")
                self.found.append(float(tail) if head else None)
        return self.found

    def wait_hellos(self, count):
        deadline = time.monotonic() + WAIT_LIMIT
        while True:
            found = self.hellos()
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise RuntimeError("no %d frames within %g s: %s" % (
                    count, WAIT_LIMIT, open(self.err).read()))
            time.sleep(0.01)

    def cpu_ns(self):
        total = 0
        tasks = "/proc/%d/task" % self.pid
        for task in os.listdir(tasks):
            with open(os.path.join(tasks, task, "schedstat")) as f:
                total += int(f.read().split()[0])
        return total

    def status_kib(self, field):
        """VmRSS (now) or VmHWM (the peak) of /proc/PID/status. wait4's ru_maxrss would count
        the spawning Python's own pages, which the child shares until its exec."""
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        _, status, self.rusage = os.wait4(self.pid, 0)
        return os.waitstatus_to_exitcode(status)


def measure_latency(build, scratch, changes, interval):
    folder = tempfile.mkdtemp(prefix="pictures-", dir=scratch)
    for i in range(4):
        with open(os.path.join(folder, "IMG_%d.png" % i), "wb") as f:
            f.write(photo(i))
    show = Show(build, scratch, ["--photo", "--interval", "%gs" % interval, folder], times=True)
    try:
        hellos = show.wait_hellos(changes + 1)
    finally:
        status = show.stop()
    late = [(b - a - interval) * 1000 for a, b in zip(hellos, hellos[1:])][:changes]
    return late, status


def measure_idle(build, scratch, seconds):
    folder = tempfile.mkdtemp(prefix="pictures-", dir=scratch)
    for i in range(2):
        with open(os.path.join(folder, "IMG_%d.png" % i), "wb") as f:
            f.write(photo(i))
    show = Show(build, scratch, ["--photo", "--interval", "1h", folder])
    try:
        show.wait_hellos(1)
        time.sleep(1.0)  # the frame's end and the next picture made ready
        before = show.cpu_ns()
        time.sleep(seconds)
        used = show.cpu_ns() - before
    finally:
        status = show.stop()
    return used / 1e6 * 60 / seconds, status


def measure_large_folder(build, scratch, count):
    folder = tempfile.mkdtemp(prefix="large-", dir="/dev/shm")
    try:
        small = [photo(i, (16, 16)) for i in range(8)]
        for i in range(count):
            with open(os.path.join(folder, "IMG_%06d.png" % i), "wb") as f:
                f.write(small[i % len(small)])
        show = Show(build, scratch, ["--interval", "0.001s", folder], times=True)
        try:
            hellos = show.wait_hellos(1)
            first = hellos[0] - show.started
            show.wait_hellos(100)
            rss_100 = show.status_kib("VmRSS")
            show.wait_hellos(1000)
            rss_1000 = show.status_kib("VmRSS")
            peak = show.status_kib("VmHWM")
        finally:
            status = show.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return {"first_s": first, "peak_kib": peak, "rss_100": rss_100, "rss_1000": rss_1000,
            "status": status}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--changes", type=int, default=50)
    parser.add_argument("--interval", type=float, default=0.5)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--pictures", type=int, default=100_000)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="slideshow-bench-")
    load = os.getloadavg()[0]

    late, status_l = measure_latency(args.build, scratch, args.changes, args.interval)
    idle, status_i = measure_idle(args.build, scratch, args.idle_seconds)
    large = measure_large_folder(args.build, scratch, args.pictures)
    shutil.rmtree(scratch, ignore_errors=True)

    def verdict(ok):
        return "met" if ok else "**missed**"
    median, worst = statistics.median(late), max(late)
    growth = (large["rss_1000"] - large["rss_100"]) / 1024
    print("## Slideshow (--slideshow)")
    print()
    print("`python3 bench/slideshow.py %s`; load average %.2f at the start." % (args.build, load))
    print()
    print("| measure | value | target |")
    print("|---|---:|---|")
    print("| interval end to first report, median of %d (interval %g s) | %.2f ms | %s |" % (
        len(late), args.interval, median, verdict(median <= LATENCY_TARGET_MS)))
    print("| interval end to first report, worst | %.2f ms | %s |" % (
        worst, verdict(worst <= LATENCY_TARGET_MS)))
    print("| CPU between pictures (next one ready), a minute over %g s | %.2f ms | %s |" % (
        args.idle_seconds, idle, verdict(idle < IDLE_TARGET_MS)))
    print("| %s pictures: start to first report | %.2f s | %s |" % (
        format(args.pictures, ","), large["first_s"],
        verdict(large["first_s"] <= FIRST_FRAME_TARGET_S)))
    print("| %s pictures: peak RSS | %.1f MiB | %s |" % (
        format(args.pictures, ","), large["peak_kib"] / 1024,
        verdict(large["peak_kib"] / 1024 <= PEAK_RSS_TARGET_MIB)))
    print("| RSS after 1,000 pictures shown − after 100 | %.2f MiB (%.1f → %.1f) | %s |" % (
        growth, large["rss_100"] / 1024, large["rss_1000"] / 1024,
        verdict(abs(growth) <= RSS_GROWTH_TARGET_MIB)))
    print()
    print("Exit statuses after SIGTERM: %d, %d, %d." % (status_l, status_i, large["status"]))


if __name__ == "__main__":
    main()
