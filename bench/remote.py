"""Remote control (--control, --mqtt): how soon a command is answered while a show runs, how
soon `next` puts the next picture on the wire, and what an idle show costs with a connection
open and MQTT connected. The shows run on the virtual panel (bench/slideshow.py's Show) with a
mosquitto of their own on 127.0.0.1.

Reply: 200 `status` requests one after the other on one connection, each timed from the
request's send to its reply's newline (perf_counter), on a show between pictures (an hour's
interval, the next picture ready) and, told but not judged, on a busy one (a new picture every
0.2 s): there a request that comes while a frame is under way waits for the frame's end, as the
one loop never cuts a frame short.

Next: `next` sent at a CLOCK_MONOTONIC time; the virtual panel stamps its log lines with the same
clock (VIRTUAL_PANEL_LOG_TIMES=1), so the time to the next frame's hello is the socket's read,
the command, the picture made ready taken up, the lock and the first hid_write.

Idle: the CPU of the show (/proc/PID/task/*/schedstat) through a window with one control
connection open and idle and MQTT connected.

    /usr/bin/python3 bench/remote.py BUILD_DIR [--requests N] [--nexts N] [--idle-seconds S]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from slideshow import Show, photo  # noqa: E402

REPLY_MEDIAN_TARGET_MS = 5.0
REPLY_WORST_TARGET_MS = 20.0
NEXT_TARGET_MS = 20.0
IDLE_TARGET_MS = 10.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_broker(scratch):
    port = free_port()
    config = os.path.join(scratch, "mosquitto.conf")
    with open(config, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
    broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", config],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return broker, port
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("mosquitto did not start")


class Control:
    def __init__(self, path):
        deadline = time.monotonic() + 30
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.pending = b""

    def ask(self, words):
        self.sock.sendall(json.dumps({"command": words}).encode() + b"\n")
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return json.loads(line)


def show_with_remote(build, scratch, folder, interval, port, times=False):
    sock = os.path.join(tempfile.mkdtemp(prefix="sock-", dir=scratch), "control.sock")
    args = ["--interval", interval, "--control", sock]
    if port:
        args += ["--mqtt", "mqtt://127.0.0.1:%d" % port, "--mqtt-name", "bench"]
    return Show(build, scratch, args + [folder], times=times), sock


def reply_times(build, scratch, folder, interval, requests):
    show, sock = show_with_remote(build, scratch, folder, interval, None)
    try:
        show.wait_hellos(1)
        control = Control(sock)
        time.sleep(1)  # the first frame finished and the next picture made ready
        times = []
        for _ in range(requests):
            start = time.perf_counter()
            reply = control.ask(["status"])
            times.append((time.perf_counter() - start) * 1000)
            assert reply["error"] == "success", reply
    finally:
        show.stop()
    return times


def next_times(build, scratch, folder, nexts):
    show, sock = show_with_remote(build, scratch, folder, "1h", None, times=True)
    late = []
    try:
        show.wait_hellos(1)
        control = Control(sock)
        for i in range(nexts):
            # The frame finished and the next picture made ready, as between two pictures.
            time.sleep(1)
            sent = time.clock_gettime(time.CLOCK_MONOTONIC)
            control.ask(["next"])
            hellos = show.wait_hellos(i + 2)
            late.append((hellos[i + 1] - sent) * 1000)
    finally:
        show.stop()
    return late


def idle_cpu(build, scratch, folder, port, seconds):
    show, sock = show_with_remote(build, scratch, folder, "1h", port)
    try:
        show.wait_hellos(1)
        control = Control(sock)
        assert control.ask(["status"])["error"] == "success"
        time.sleep(3)  # the next picture made ready, MQTT's discovery and state sent
        before = show.cpu_ns()
        time.sleep(seconds)
        used = (show.cpu_ns() - before) / 1e6 * 60 / seconds
        with open(show.err) as f:
            said = f.read()
    finally:
        show.stop()
    return used, said


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--nexts", type=int, default=20)
    parser.add_argument("--idle-seconds", type=float, default=60)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    scratch = tempfile.mkdtemp(prefix="panelshow-remote-")
    broker = None
    try:
        folder = os.path.join(scratch, "pictures")
        os.mkdir(folder)
        for i in range(4):
            with open(os.path.join(folder, "IMG_%d.png" % i), "wb") as f:
                f.write(photo(i))
        failed = False
        # A busy show's requests also meet frames under way: one waits for the frame to finish
        # (the loop never cuts a frame short), so that row is told, not judged.
        for name, interval, judged in (("between pictures", "1h", True),
                                       ("a picture every 0.2 s", "0.2s", False)):
            times = reply_times(build, scratch, folder, interval, options.requests)
            median, worst = statistics.median(times), max(times)
            ok = median <= REPLY_MEDIAN_TARGET_MS and worst <= REPLY_WORST_TARGET_MS
            failed |= judged and not ok
            print("reply to status, %s: median %.3f ms, p95 %.3f ms, worst %.3f ms of %d "
                  "(targets %g, %g) %s"
                  % (name, median, sorted(times)[int(len(times) * 0.95)], worst, len(times),
                     REPLY_MEDIAN_TARGET_MS, REPLY_WORST_TARGET_MS,
                     ("ok" if ok else "MISSED") if judged else "(told)"))
        late = next_times(build, scratch, folder, options.nexts)
        ok = max(late) <= NEXT_TARGET_MS
        failed |= not ok
        print("next to the first report: median %.3f ms, worst %.3f ms of %d (target %g) %s"
              % (statistics.median(late), max(late), len(late), NEXT_TARGET_MS,
                 "ok" if ok else "MISSED"))
        broker, port = start_broker(scratch)
        used, said = idle_cpu(build, scratch, folder, port, options.idle_seconds)
        ok = used < IDLE_TARGET_MS and "MQTT" not in said
        failed |= not ok
        print("idle, one connection open and MQTT connected: %.2f ms CPU a minute over %g s "
              "(target < %g) %s" % (used, options.idle_seconds, IDLE_TARGET_MS,
                                    "ok" if ok else "MISSED " + said))
        return 1 if failed else 0
    finally:
        if broker is not None:
            broker.send_signal(signal.SIGTERM)
            broker.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
