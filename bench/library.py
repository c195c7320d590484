#!/usr/bin/python3
"""libpanelshow per call against the Python package on top of it, in CPU time: the C
program's panelshow_render_pixels (and show_pixels on the virtual panel) of a 240 x 320 RGBA
picture with diffusion dithering, and panelshow.render / Panel.show of the same picture as a
Pillow image. Rounds alternate between C and Python; the medians are printed.

    bench/library.py BUILD_DIR [--calls N] [--rounds N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mode", help=argparse.SUPPRESS)  # a child's one round
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    here = os.path.dirname(os.path.abspath(__file__))
    panel_dir = tempfile.mkdtemp(prefix="library-bench-")
    env = dict(os.environ, VIRTUAL_PANEL_DIR=panel_dir,
               PYTHONPATH=os.path.join(here, "..", "python"),
               LD_LIBRARY_PATH=build)
    launcher = os.path.join(build, "virtual-panel")
    if args.mode is None:
        rows = {"render": ([], []), "show": ([], [])}
        for _ in range(args.rounds):
            for mode in rows:
                c = subprocess.run([launcher, os.path.join(build, "bench", "library_bench"),
                                    mode, str(args.calls), "1"],
                                   env=env, capture_output=True, text=True, check=True)
                rows[mode][0].append(float(c.stdout.split()[1]))
                py = subprocess.run([launcher, sys.executable, __file__, build, "--calls",
                                     str(args.calls), "--rounds", "1", "--mode", mode],
                                    env=env, capture_output=True, text=True, check=True)
                rows[mode][1].append(float(py.stdout))
        print(f"{'per call, CPU ms':28} {'C':>8} {'Python':>8} {'Python/C':>9}")
        for mode, (c_times, py_times) in rows.items():
            c_ms, py_ms = statistics.median(c_times), statistics.median(py_times)
            name = {"render": "render_pixels / render(img)",
                    "show": "show_pixels / show(img)"}[mode]
            print(f"{name:28} {c_ms:8.3f} {py_ms:8.3f} {py_ms / c_ms:9.3f}")
        return
    # A child: one round of the Python package.
    import panelshow
    from PIL import Image
    mode = args.mode
    width, height = panelshow.WIDTH, panelshow.HEIGHT
    image = Image.frombytes("RGBA", (width, height), bytes(
        v for y in range(height) for x in range(width)
        for v in (x * 255 // width, y * 255 // height, (x ^ y) & 0xFF, (x + 2 * y) % 256)))
    panel = panelshow.open() if mode == "show" else None
    call = ((lambda: panel.show(image, dither="diffusion")) if panel
            else (lambda: panelshow.render(image, dither="diffusion")))
    call()
    start = time.process_time()
    for _ in range(args.calls):
        call()
    print((time.process_time() - start) / args.calls * 1000)


if __name__ == "__main__":
    main()
