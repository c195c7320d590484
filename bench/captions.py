"""Captions and --background blur: what they cost.

- caption_draw: the CPU time of drawing a two-line caption and the blurred backdrop on a frame,
  fonts loaded (median of many), and the first caption's font set-up.
- One-shot: `panelshow -n --photo --caption '{date}' FILE` against `panelshow -n --photo FILE`
  on the 6000x4000 baseline JPEG, font set-up and the metadata read included; CPU from wait4()
  through bench/measure, the two run back to back in alternating order, the ratio taken within
  each round and its median reported.
- Slideshow: the peak resident set (VmHWM) of a show of two 6000x4000 JPEGs and two 4000x3000
  PNGs with `--photo` after 4
  pictures, with `--background blur --caption '{date}\\n{name}'` and without.

    python3 bench/captions.py BUILD_DIR INPUTS_DIR [--reps N]

BUILD_DIR is bench/run.sh's build/bench, INPUTS_DIR its build/bench-inputs.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from slideshow import Show  # noqa: E402

DRAW_TARGET_MS = 3.0
ONE_SHOT_TARGET = 1.2
RSS_TARGET_MIB = 8.0
CAPTION = "{date}"


def run_measured(build, scratch, argv):
    result = os.path.join(scratch, "measure.txt")
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(build, "virtual-panel.d"),
               VIRTUAL_PANEL_DIR=os.path.join(scratch, "panel"))
    with open(os.devnull, "rb") as stdin, open(os.devnull, "wb") as out:
        subprocess.run([os.path.join(build, "bench", "measure"), result] + argv, env=env,
                       stdin=stdin, stdout=out, stderr=out, check=True)
    wall, cpu, rss, status = open(result).read().split()
    if status != "0":
        raise RuntimeError("%s ended with %s" % (argv, status))
    return float(cpu), int(rss)


def one_shot(build, inputs, scratch, reps):
    photo = os.path.join(inputs, "photo-6000x4000-baseline.jpg")
    panelshow = os.path.join(build, "panelshow")
    plain = [panelshow, "-n", "--photo", photo]
    captioned = [panelshow, "-n", "--photo", "--caption", CAPTION, photo]
    run_measured(build, scratch, captioned)  # warm-up: the file and the fonts in the page cache
    ratios, cpu_plain, cpu_caption = [], [], []
    for i in range(reps):
        order = [plain, captioned] if i % 2 == 0 else [captioned, plain]
        got = {tuple(argv): run_measured(build, scratch, argv)[0] for argv in order}
        cpu_plain.append(got[tuple(plain)])
        cpu_caption.append(got[tuple(captioned)])
        ratios.append(got[tuple(captioned)] / got[tuple(plain)])
    return (statistics.median(cpu_plain), statistics.median(cpu_caption),
            statistics.median(ratios))


def slideshow_peak(build, inputs, scratch, extra):
    folder = tempfile.mkdtemp(prefix="pictures-", dir=scratch)
    # Different pictures: a frame equal to the one on show is not sent again.
    for name in ("photo-6000x4000-baseline.jpg", "photo-6000x4000-adobe-rgb.jpg",
                 "photo-4000x3000-rgb.png", "photo-4000x3000-rgba.png"):
        shutil.copy(os.path.join(inputs, name), os.path.join(folder, name))
    show = Show(build, scratch, ["--photo", "--interval", "0.2s"] + extra + [folder])
    try:
        show.wait_hellos(4)
        peak = show.status_kib("VmHWM")
    finally:
        show.stop()
    return peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("inputs")
    parser.add_argument("--reps", type=int, default=9)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="caption-bench-")
    load = os.getloadavg()[0]

    drawn = dict(line.split() for line in subprocess.run(
        [os.path.join(args.build, "bench", "caption_draw"), "300"], check=True,
        capture_output=True, text=True).stdout.splitlines())
    plain, captioned, ratio = one_shot(args.build, args.inputs, scratch, args.reps)
    without = slideshow_peak(args.build, args.inputs, scratch, [])
    with_caption = slideshow_peak(args.build, args.inputs, scratch,
                                  ["--background", "blur", "--caption", "{date}\\n{name}"])
    shutil.rmtree(scratch, ignore_errors=True)

    def verdict(ok):
        return "met" if ok else "**missed**"
    caption_ms, backdrop_ms = float(drawn["caption_ms"]), float(drawn["backdrop_ms"])
    grown = (with_caption - without) / 1024
    print("## Captions (--caption, --background blur)")
    print()
    print("`python3 bench/captions.py %s %s`; load average %.2f at the start." % (
        args.build, args.inputs, load))
    print()
    print("| measure | value | target |")
    print("|---|---:|---|")
    print("| drawing a two-line caption, fonts loaded (median of 300) | %.3f ms | %s |" % (
        caption_ms, verdict(caption_ms <= DRAW_TARGET_MS)))
    print("| --background blur around a landscape box (median of 300) | %.3f ms | %s |" % (
        backdrop_ms, verdict(backdrop_ms <= DRAW_TARGET_MS)))
    print("| the first caption: fontconfig, FreeType, first layout | %.2f ms | |" % float(
        drawn["fonts_ms"]))
    print("| `--photo --caption '%s'` / `--photo`, 6000x4000 JPEG, median of %d | %.3f "
          "(%.1f / %.1f ms) | %s |" % (CAPTION, args.reps, ratio, captioned * 1000, plain * 1000,
                                       verdict(ratio <= ONE_SHOT_TARGET)))
    print("| slideshow peak RSS with a caption and blur − without | %.2f MiB (%.1f → %.1f) | %s |"
          % (grown, without / 1024, with_caption / 1024, verdict(grown <= RSS_TARGET_MIB)))


if __name__ == "__main__":
    main()
