"""--slideshow of Immich's pictures against the tests' fake server (tests/fake_immich.py), on
loopback: how soon the first picture of a large album goes out, and what listing a large
library costs in memory. The library is made here: UUIDs for ids, base64 SHA-1 checksums, and an
exifInfo of the fields Immich fills for a camera's photo, so that a page weighs what a real
server's does.

First picture: a 10,000-asset album (among 2,000 other assets), from the start of panelshow to
the first report of the first frame on the virtual panel (VIRTUAL_PANEL_LOG_TIMES=1); with an
empty cache (everything listed and fetched) and again with the lists and picture kept by the
run before.

Memory: `immich:all` of a 100,000-asset library; the peak resident set (VmHWM) once the show
counts every asset (its control socket's status), with an empty cache and again with the list
kept by the run before.

    python3 bench/immich.py BUILD_DIR [--album N] [--library N] [--rounds N]
"""

import argparse
import base64
import hashlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from remote import Control  # noqa: E402
from slideshow import Show  # noqa: E402

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fake_immich.py")
KEY = "bench-key"
FIRST_PICTURE_TARGET_S = 2.0
PEAK_RSS_TARGET_MIB = 48.0
WAIT_LIMIT = 300.0
CITIES = [("Lyon", "Auvergne-Rh\u00f4ne-Alpes", "France"), ("Kyoto", "Kyoto", "Japan"),
          ("Bergen", "Vestland", "Norway"), ("Porto", "Porto", "Portugal")]
CAMERAS = [("Canon", "Canon EOS R5"), ("Apple", "iPhone 13"), ("FUJIFILM", "X-T4")]


def asset(n, rng_id):
    city, state, country = CITIES[n % len(CITIES)]
    make, model = CAMERAS[n % len(CAMERAS)]
    return rng_id, {
        "picture": "photo.jpg",
        "checksum": base64.b64encode(hashlib.sha1(rng_id.encode()).digest()).decode(),
        "file": "IMG_%05d.JPG" % n,
        "width": 4000, "height": 3000,
        "exif": {
            "city": city, "state": state, "country": country, "description": "",
            "dateTimeOriginal": "20%02d-%02d-%02dT%02d:%02d:%02d.000Z" % (
                10 + n % 14, 1 + n % 12, 1 + n % 28, n % 24, n % 60, (n * 7) % 60),
            "exifImageHeight": 3000, "exifImageWidth": 4000, "exposureTime": "1/%d" % (
                60 << (n % 4)),
            "fNumber": 2.8, "fileSizeInByte": 3_000_000 + n, "focalLength": 35.0, "iso": 100,
            "latitude": 45.76, "longitude": 4.83, "lensModel": "RF24-105mm F4 L IS USM",
            "make": make, "model": model, "modifyDate": "2024-01-01T00:00:00.000Z",
            "orientation": "1", "projectionType": None, "rating": None,
            "timeZone": "Europe/Paris"},
    }


def make_server(scratch, count, album):
    """A fake server for a library of `count` assets, the first `album` of them in an album."""
    folder = tempfile.mkdtemp(prefix="immich-", dir=scratch)
    os.makedirs(os.path.join(folder, "pictures"))
    # A preview as Immich makes them: 1440 px wide, noise so that it decodes as a photo does.
    subprocess.run(["vips", "gaussnoise", os.path.join(folder, "pictures", "photo.jpg[Q=85]"),
                    "1440", "1080"], check=True)
    ids = [str(uuid.UUID(int=(n * 0x9E3779B97F4A7C15 + 12345) % (1 << 128))) for n in range(count)]
    library = {"key": KEY, "assets": dict(asset(n, i) for n, i in enumerate(ids)),
               "albums": [{"id": str(uuid.UUID(int=1)), "name": "Bench", "assets": ids[:album]}]}
    with open(os.path.join(folder, "library.json"), "w") as f:
        json.dump(library, f)
    server = subprocess.Popen([sys.executable, FAKE, "--dir", folder], stderr=subprocess.DEVNULL)
    port_file = os.path.join(folder, "port")
    deadline = time.monotonic() + 60
    while not os.path.exists(port_file):
        if time.monotonic() > deadline:
            raise RuntimeError("the fake server did not start")
        time.sleep(0.02)
    with open(port_file) as f:
        return server, "http://127.0.0.1:" + f.read()


def immich_show(build, scratch, cache, args, times=False):
    os.environ["XDG_CACHE_HOME"] = cache
    os.environ["PANELSHOW_IMMICH_KEY"] = KEY
    return Show(build, scratch, args, times=times)


def first_picture(build, scratch, url, rounds):
    """Start to first hello: with an empty cache, then with what that run kept."""
    empty, kept = [], []
    for _ in range(rounds):
        cache = tempfile.mkdtemp(prefix="cache-", dir=scratch)
        for found in (empty, kept):
            show = immich_show(build, scratch, cache,
                               ["--immich", url, "immich:album/Bench"], times=True)
            try:
                found.append(show.wait_hellos(1)[0] - show.started)
            finally:
                show.stop()
    return empty, kept


def listed_peak(build, scratch, url, count):
    """Peak RSS once the show counts `count` pictures: with an empty cache, then with the
    list kept."""
    cache = tempfile.mkdtemp(prefix="cache-", dir=scratch)
    peaks = []
    for _ in range(2):
        sock = os.path.join(tempfile.mkdtemp(prefix="sock-", dir=scratch), "control.sock")
        show = immich_show(build, scratch, cache,
                           ["--interval", "1h", "--immich", url, "--control", sock, "immich:all"])
        try:
            control = Control(sock)
            deadline = time.monotonic() + WAIT_LIMIT
            started = time.monotonic()
            while control.ask(["status"])["data"]["count"] < count:
                if time.monotonic() > deadline:
                    raise RuntimeError("not listed: " + open(show.err).read())
                time.sleep(0.05)
            listed = time.monotonic() - started
            show.wait_hellos(1)
            time.sleep(0.5)  # the list kept on disk after the last page
            peaks.append((show.status_kib("VmHWM"), listed))
        finally:
            show.stop()
    return peaks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--album", type=int, default=10_000)
    parser.add_argument("--library", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="immich-bench-")
    load = os.getloadavg()[0]
    servers = []
    try:
        server, url = make_server(scratch, args.album + 2000, args.album)
        servers.append(server)
        empty, kept = first_picture(args.build, scratch, url, args.rounds)
        server, url = make_server(scratch, args.library, 0)
        servers.append(server)
        peaks = listed_peak(args.build, scratch, url, args.library)
    finally:
        for server in servers:
            server.send_signal(signal.SIGKILL)
            server.wait()
        shutil.rmtree(scratch, ignore_errors=True)

    def verdict(ok):
        return "met" if ok else "**missed**"
    print("## Immich (--slideshow immich:...)")
    print()
    print("`python3 bench/immich.py %s`; load average %.2f at the start." % (args.build, load))
    print()
    print("| measure | value | target |")
    print("|---|---:|---|")
    for name, found in (("empty cache", empty), ("lists and picture kept", kept)):
        median = statistics.median(found)
        print("| %s-asset album, start to first report, %s (median of %d; worst) | %.2f s; "
              "%.2f s | %s |" % (format(args.album, ","), name, len(found), median, max(found),
                                 verdict(median <= FIRST_PICTURE_TARGET_S)))
    for name, (peak, listed) in zip(("empty cache", "list kept"), peaks):
        print("| %s assets listed, %s: peak RSS (listed in) | %.1f MiB (%.1f s) | %s |" % (
            format(args.library, ","), name, peak / 1024, listed,
            verdict(peak / 1024 <= PEAK_RSS_TARGET_MIB)))


if __name__ == "__main__":
    main()
