#!/usr/bin/python3
"""panelshow against the decode limit and the tools people use instead.

For each input, every program runs once as a warm-up (its output checked), then REPS times,
the programs interleaved run by run: panelshow and the limit back to back (alternating which
goes first), then the tools in a rotating order. Wall time, CPU time (user + sys) and
peak resident memory of each child come from wait4(). Ratios are taken run by run (panelshow's
run against the other program's run in the same round) and their median reported, which keeps
the drift of a shared machine out of them.

Normally started by bench/run.sh, which installs, builds and then calls this.
"""

import argparse
import datetime
import hashlib
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import watch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FRAME_BYTES = 240 * 320 * 3
MIB = 1024 * 1024

# name, file, pixels across, down, small (start-up dominated), GIF
INPUTS = [
    ("JPEG baseline 6000x4000", "photo-6000x4000-baseline.jpg", 6000, 4000, False, False),
    ("JPEG progressive 6000x4000", "photo-6000x4000-progressive.jpg", 6000, 4000, False, False),
    ("PNG RGB 4000x3000", "photo-4000x3000-rgb.png", 4000, 3000, False, False),
    ("PNG RGBA 4000x3000", "photo-4000x3000-rgba.png", 4000, 3000, False, False),
    ("GIF 1920x1080, 30 frames", "anim-1920x1080-30frames.gif", 1920, 1080, False, True),
    ("HEIC 4032x3024", "photo-4032x3024.heic", 4032, 3024, False, False),
    ("JPEG 240x320", "photo-240x320.jpg", 240, 320, True, False),
    ("PNG 240x320", "photo-240x320.png", 240, 320, True, False),
    ("WebP 4032x3024", "photo-4032x3024.webp", 4032, 3024, False, False),
]
CALLGRIND_INPUTS = ["photo-1500x1000.jpg", "photo-1500x1000.png", "anim-1920x1080-30frames.gif"]
WATCH_NAME = "watch"  # `--only watch`: the live mode's idle CPU and latency
WATCH_HEADING = "## Live mode (--watch)"

# The picture options, each against the default run of the same file and, for --photo, the
# smooth thumbnailers: name (`--only options` selects them all), file, 240x320 input.
OPTION_CASES = [
    ("options: --photo, JPEG baseline 6000x4000", "photo-6000x4000-baseline.jpg", False),
    ("options: --photo, Adobe RGB JPEG 6000x4000 against its sRGB twin",
     "photo-6000x4000-adobe-rgb.jpg", False),
    ("options: --photo, HEIC 4032x3024", "photo-4032x3024.heic", False),
    ("options: --resample area, PNG RGB 4000x3000", "photo-4000x3000-rgb.png", False),
    ("options: --dither, PNG 240x320", "photo-240x320.png", True),
    ("options: --photo, WebP 4032x3024", "photo-4032x3024.webp", False),
]
# The size --photo has libwebp decode photo-4032x3024.webp at: 3.1 times its contain box.
WEBP_PHOTO_DECODE = (744, 558)
# Instruction counts of whole runs with and without options: file, options.
OPTION_CALLGRIND = [
    ("photo-1500x1000.jpg", ["--photo"]),
    ("photo-1500x1000.png", ["--resample", "area"]),
    ("photo-1500x1000.png", ["--dither", "ordered"]),
    ("photo-1500x1000.png", ["--dither", "diffusion"]),
]

PILLOW_SCRIPT = (
    "import sys\n"
    "from PIL import Image\n"
    "im = Image.open(sys.argv[1])\n"
    "im.seek(0)\n"
    "sys.stdout.buffer.write(im.convert('RGB').resize((240, 320), Image.NEAREST).tobytes())\n"
)


class Program:
    def __init__(self, name, argv, env=None, output=None):
        self.name = name
        self.argv = argv          # may hold "{out}": a scratch file the program writes
        self.env = env or {}
        self.output = output      # None: no frame expected; "stdout" or "file": 240x320 pixels
        self.frame_sizes = [FRAME_BYTES]
        self.failed = None        # text of the failure, once it failed
        self.runs = []            # (wall s, cpu s, peak rss bytes)


def programs_for(path, width, height, gif, build):
    panel_env = {"LD_LIBRARY_PATH": os.path.join(build, "virtual-panel.d")}
    first = path + "[0]" if gif else path
    programs = [
        Program("panelshow", [os.path.join(build, "panelshow"), path], panel_env),
        Program("limit (decode only)", [os.path.join(build, "bench", "decode_limit"), path]),
        Program("ImageMagick convert",
                ["convert", first, "-sample", "240x320!", "rgb:-"], output="stdout"),
        Program("libvips resize",
                ["vips", "resize", path + "[access=sequential]", "{out}",
                 repr(240 / width), "--vscale", repr(320 / height), "--kernel", "nearest"],
                output="file"),
        Program("Pillow", ["/usr/bin/python3", "-c", PILLOW_SCRIPT, path], output="stdout"),
    ]
    programs[3].frame_sizes.append(240 * 320 * 4)  # vips keeps an alpha band in its raw output
    return programs


def panelshow_with(options, path, build):
    name = "panelshow " + " ".join(options) if options else "panelshow"
    return Program(name, [os.path.join(build, "panelshow")] + options + [path],
                   {"LD_LIBRARY_PATH": os.path.join(build, "virtual-panel.d")})


def option_programs(name, path, build):
    """The programs of one option case; the first is the one the targets judge."""
    if "Adobe RGB" in name:
        twin = panelshow_with(["--photo"], os.path.join(os.path.dirname(path),
                                                        "photo-6000x4000-baseline.jpg"), build)
        twin.name += " on the sRGB twin"
        # --photo without --icc: the difference is the colour transform's cost
        unconverted = panelshow_with(["--exif", "--fit", "contain", "--resample", "area",
                                      "--dither", "diffusion"], path, build)
        unconverted.name = "panelshow --photo without --icc"
        return [panelshow_with(["--photo"], path, build), twin, unconverted]
    if "--photo" in name and "HEIC" in name:
        return [
            panelshow_with(["--photo"], path, build),
            Program("limit (decode only)", [os.path.join(build, "bench", "decode_limit"), path]),
            panelshow_with([], path, build),
            # libvips takes the file's 320-pixel thumbnail, which is at least its 240x320 box.
            Program("vipsthumbnail", ["vipsthumbnail", path, "--size", "240x320",
                                      "-o", "{out}.v"]),
        ]
    if "--photo" in name:
        programs = [
            panelshow_with(["--photo"], path, build),
            panelshow_with([], path, build),
            # libvips' shrink-on-load: the JPEG decoded at a reduced DCT scale, then resized.
            Program("vipsthumbnail", ["vipsthumbnail", path, "--size", "240x320",
                                      "-o", "{out}.v"]),
            Program("ImageMagick convert -thumbnail",
                    ["convert", "-define", "jpeg:size=480x640", path, "-thumbnail", "240x320",
                     "rgb:-"]),
        ]
        if "WebP" in name:
            # libwebp's own scaled decode to the size --photo asks it for (3.1 times the
            # 240 x 180 box of a 4032 x 3024 picture): what panelshow adds to the decode.
            programs.append(Program("dwebp -resize %d %d" % WEBP_PHOTO_DECODE,
                                    ["dwebp", path, "-resize", str(WEBP_PHOTO_DECODE[0]),
                                     str(WEBP_PHOTO_DECODE[1]), "-ppm", "-o", "{out}.ppm"]))
        return programs
    if "--resample" in name:
        return [panelshow_with(["--resample", "area"], path, build),
                panelshow_with([], path, build)]
    return [panelshow_with(["--dither", "diffusion"], path, build),
            panelshow_with(["--dither", "ordered"], path, build),
            panelshow_with([], path, build)]


def measure_options(programs, reps, build, scratch, log):
    """One warm-up round, then reps rounds, the programs in an order that rotates."""
    for rnd in range(reps + 1):
        shift = rnd % len(programs)
        for program in programs[shift:] + programs[:shift]:
            if program.failed:
                continue
            wall, cpu, rss, code, err, _ = run_once(program, build, scratch)
            if code != 0:
                program.failed = "exit status %d: %s" % (code, err.strip().splitlines()[-1:] or "")
                log("  %s failed (%s)" % (program.name, program.failed))
            elif rnd > 0:
                program.runs.append((wall, cpu, rss))
    return programs


def program_rows(name, programs, reference):
    """One Markdown row a program: medians, and CPU and wall ratios of `reference` to it."""
    rows = []
    for p in programs:
        if p.failed:
            rows.append("| %s | %s | failed: %s | | | | |" % (name, p.name, p.failed))
            continue
        walls, cpus, rsss = zip(*p.runs)
        cpu_ratio = wall_ratio = "–"
        if p is not reference and not reference.failed:
            cpu_ratio = "%.2f" % paired(reference, p, 1, lambda x, y: x / y)
            wall_ratio = "%.2f" % paired(reference, p, 0, lambda x, y: x / y)
        rows.append("| %s | %s | %s | %s | %.1f | %s | %s |" % (
            name, p.name, ms(median(walls)), ms(median(cpus)), median(rsss) / MIB,
            cpu_ratio, wall_ratio))
    return rows


def summarize_options(name, programs):
    """Markdown rows for one option case and its target verdicts."""
    judged = programs[0]
    rows = program_rows(name, programs, judged)
    if any(p.failed for p in programs):
        return rows, ["| %s | not measured | |" % name], False

    def verdict(text, value, bound, unit=""):
        met = value <= bound
        return "%s %.3g%s (≤ %g%s) %s" % (text, value, unit, bound, unit,
                                          "met" if met else "**missed**"), met

    checks = []
    if "Adobe RGB" in name:
        checks.append(verdict("CPU / the sRGB twin's", paired(judged, programs[1], 1,
                                                               lambda x, y: x / y), 1.1))
        cost = 1000 * paired(judged, programs[2], 1, lambda x, y: x - y)
        checks.append(("the transform's cost, CPU − the same run without --icc %.1f ms" % cost,
                       True))
    elif "--photo" in name and "HEIC" in name:
        # HEVC has no reduced-size decode and the thumbnail is too small: the full decode is
        # the limit.
        checks.append(verdict("CPU / limit's", paired(judged, programs[1], 1,
                                                       lambda x, y: x / y), 1.05))
        checks.append(verdict("peak RSS / limit's", paired(judged, programs[1], 2,
                                                            lambda x, y: x / y), 1.1))
    elif "--photo" in name and "WebP" in name:
        # libwebp scales while it decodes, to any size: against libvips' own shrink-on-load.
        checks.append(verdict("CPU / vipsthumbnail's", paired(judged, programs[2], 1,
                                                               lambda x, y: x / y), 0.5))
        checks.append(verdict("CPU / dwebp -resize's", paired(judged, programs[4], 1,
                                                               lambda x, y: x / y), 1.1))
        checks.append(verdict("peak RSS", median([r[2] for r in judged.runs]) / MIB, 16, " MiB"))
    elif "--photo" in name:
        checks.append(verdict("CPU / vipsthumbnail's", paired(judged, programs[2], 1,
                                                               lambda x, y: x / y), 0.5))
        checks.append(verdict("CPU / default run's", paired(judged, programs[1], 1,
                                                             lambda x, y: x / y), 0.5))
        checks.append(verdict("peak RSS", median([r[2] for r in judged.runs]) / MIB, 16, " MiB"))
    elif "--resample" in name:
        checks.append(verdict("CPU / default run's", paired(judged, programs[1], 1,
                                                             lambda x, y: x / y), 1.1))
    else:
        for p in programs[:2]:
            checks.append(verdict("%s CPU − default run's" % p.name, 1000 * paired(
                p, programs[2], 1, lambda x, y: x - y), 3, " ms"))
    verdicts = ["| %s | %s | %s |" % (name, "; ".join(text for text, _ in checks),
                                       "met" if all(m for _, m in checks) else "**missed**")]
    return rows, verdicts, all(m for _, m in checks)


def psnr(a, b):
    """Peak signal-to-noise ratio of two RGB images of one size, in dB."""
    from PIL import ImageChops, ImageStat
    squares = ImageStat.Stat(ImageChops.difference(a, b)).sum2
    mse = sum(squares) / (a.width * a.height * 3)
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


def heic_quality(path, build, scratch, log):
    """What the 240-pixel pictures made from the HEIC photo look like against a LANCZOS
    downscale of its full decode: rows of a Markdown table."""
    from PIL import Image
    full_png = os.path.join(scratch, "full.png")
    thumb_png = os.path.join(scratch, "vipsthumbnail.png")
    panel_png = os.path.join(scratch, "panel.png")
    subprocess.run(["heif-convert", path, full_png], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["vipsthumbnail", path, "--size", "240x320", "-o", thumb_png], check=True)
    env = dict(os.environ)
    env.update({"LD_LIBRARY_PATH": os.path.join(build, "virtual-panel.d"),
                "VIRTUAL_PANEL_SNAPSHOT": panel_png})
    subprocess.run([os.path.join(build, "panelshow"), "--photo", path], check=True, env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    full = Image.open(full_png).convert("RGB")
    thumb = Image.open(thumb_png).convert("RGB")
    size = thumb.size  # the picture's box in 240x320, as both programs fit it
    reference = full.resize(size, Image.LANCZOS)
    panel = Image.open(panel_png).convert("RGB")
    top = (panel.height - size[1]) // 2
    left = (panel.width - size[0]) // 2
    shown = panel.crop((left, top, left + size[0], top + size[1]))
    rows = [
        ("vipsthumbnail (the 320-pixel thumbnail, downscaled)", psnr(thumb, reference)),
        ("area downscale of the full decode (Pillow BOX), before the panel's RGB565",
         psnr(full.resize(size, Image.BOX), reference)),
        ("panelshow --photo as the panel shows it (area, RGB565, diffusion dither)",
         psnr(shown, reference)),
    ]
    log("  quality: " + ", ".join("%.1f dB" % value for _, value in rows))
    return ["| %s | %dx%d | %.1f |" % (what, size[0], size[1], value) for what, value in rows]


def run_once(program, build, scratch, keep_output=False):
    """One run; returns (wall s, cpu s, peak rss bytes, exit status, stderr text, output size)."""
    out_file = os.path.join(scratch, "out.raw")
    err_file = os.path.join(scratch, "err.txt")
    result_file = os.path.join(scratch, "result.txt")
    stdout_target = out_file if (program.output == "stdout" and keep_output) else os.devnull
    argv = [os.path.join(build, "bench", "measure"), result_file]
    argv += [a.replace("{out}", out_file) for a in program.argv]
    env = dict(os.environ)
    env.update(program.env)
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout_target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, err_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    for stale in (out_file, result_file):
        if os.path.exists(stale):
            os.unlink(stale)
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    with open(err_file, errors="replace") as f:
        err = f.read()
    if os.waitstatus_to_exitcode(status) != 0 or not os.path.exists(result_file):
        return (0, 0, 0, -1, err, -1)
    with open(result_file) as f:
        wall, cpu, rss_kib, code = f.read().split()
    size = os.path.getsize(out_file) if os.path.exists(out_file) else -1
    return (float(wall), float(cpu), int(rss_kib) * 1024, int(code), err, size)


def measure(path, width, height, gif, reps, build, scratch, log):
    programs = programs_for(path, width, height, gif, build)
    pair, tools = programs[:2], programs[2:]
    for rnd in range(reps + 1):  # round 0 is the warm-up
        # panelshow and the limit back to back, which goes first alternating, so their ratio
        # sees the same load; then the tools, in an order that rotates.
        shift = rnd % len(tools)
        order = (pair if rnd % 2 == 0 else pair[::-1]) + tools[shift:] + tools[:shift]
        for program in order:
            if program.failed:
                continue
            wall, cpu, rss, code, err, size = run_once(program, build, scratch, keep_output=rnd == 0)
            if code != 0:
                program.failed = "exit status %d: %s" % (code, err.strip().splitlines()[-1:] or "")
                log("  %s failed (%s)" % (program.name, program.failed))
                continue
            if rnd == 0:
                if program.output and size not in program.frame_sizes:
                    program.failed = "wrote %d bytes, not %d" % (size, FRAME_BYTES)
                    log("  %s failed (%s)" % (program.name, program.failed))
                continue
            program.runs.append((wall, cpu, rss))
    return programs


def median(values):
    return statistics.median(values) if values else float("nan")


def paired(a, b, index, fn):
    """fn(a's run, b's run) for the runs of one round, median over the rounds."""
    n = min(len(a.runs), len(b.runs))
    return median([fn(a.runs[i][index], b.runs[i][index]) for i in range(n)])


def ms(seconds):
    return "%.1f" % (seconds * 1000) if seconds == seconds else "–"


def summarize(name, file_size, small, gif, programs):
    """Markdown rows for this input and the target verdicts."""
    panel, limit = programs[0], programs[1]
    rows = program_rows(name, programs, panel)

    verdicts = []
    if panel.failed or limit.failed:
        verdicts.append("| %s | not measured (%s) | | |" % (
            name, "panelshow failed" if panel.failed else "limit failed"))
        return rows, verdicts, False
    cpu_bound = 1.5 if small else 1.05
    cpu_ratio = paired(panel, limit, 1, lambda x, y: x / y)
    rounds = [panel.runs[i][1] / limit.runs[i][1]
              for i in range(min(len(panel.runs), len(limit.runs)))]
    allowance = 8 * MIB + (file_size if gif else 0)
    extra = paired(panel, limit, 2, lambda x, y: x - y)
    behind = []
    for p in programs[2:]:
        if p.failed:
            continue
        c = paired(panel, p, 1, lambda x, y: x / y)
        w = paired(panel, p, 0, lambda x, y: x / y)
        if c >= 1 or w >= 1:
            behind.append("%s (CPU %.2f, wall %.2f)" % (p.name, c, w))
    cpu_ok = cpu_ratio <= cpu_bound
    mem_ok = extra <= allowance
    verdicts.append("| %s | %.3f (rounds %.2f–%.2f; ≤ %.2f) %s | %+.1f MiB (≤ %.1f) %s | %s |" % (
        name, cpu_ratio, min(rounds), max(rounds), cpu_bound, "met" if cpu_ok else "**missed**",
        extra / MIB, allowance / MIB, "met" if mem_ok else "**missed**",
        "met" if not behind else "**behind** " + ", ".join(behind)))
    return rows, verdicts, cpu_ok and mem_ok and not behind


def callgrind_count(argv, env):
    full_env = dict(os.environ)
    full_env.update(env)
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        env=full_env, text=True)
    found = re.search(r"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or not found:
        return None
    return int(found.group(1))


def command_output(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""


def package_version(name):
    return command_output(["dpkg-query", "-W", "-f=${Version}", name]) or "not installed"


def machine_description(build):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory_kib = int(f.readline().split()[1])
    compiler = "unknown"
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            found = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", f.read(), re.M)
        if found:
            compiler = command_output([found.group(1), "--version"]).splitlines()[0]
    libraries = [
        ("libjpeg-turbo", "libjpeg62-turbo"), ("libpng", "libpng16-16"), ("giflib", "libgif7"),
        ("zlib", "zlib1g"), ("libheif", "libheif1"), ("libde265", "libde265-0"),
        ("ImageMagick", "imagemagick-6.q16"), ("libvips", "libvips42"),
        ("Pillow", "python3-pil"), ("Python", "python3"), ("valgrind", "valgrind"),
    ]
    lines = [
        "- CPU: %s, %d cores online" % (cpu, os.cpu_count() or 0),
        "- Memory: %.1f GiB" % (memory_kib / 1024 / 1024),
        "- Kernel: %s %s" % (platform.system(), platform.release()),
        "- Compiler: %s, CMake build type Release" % compiler,
        "- Libraries (Debian package versions): " +
        ", ".join("%s %s" % (label, package_version(pkg)) for label, pkg in libraries),
    ]
    return lines


def git_revision():
    rev = command_output(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"])
    dirty = command_output(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"])
    return rev + (" (with uncommitted changes)" if dirty else "")


def make_inputs(build, cache_root, log):
    with open(os.path.join(HERE, "make_inputs.cpp"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    directory = os.path.join(cache_root, "inputs-" + digest)
    wanted = [entry[1] for entry in INPUTS] + CALLGRIND_INPUTS + [watch.NEXT]
    if not all(os.path.exists(os.path.join(directory, name)) for name in wanted):
        log("Making the inputs in %s (once; takes a minute or two)" % directory)
        partial = directory + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(partial)
        subprocess.run([os.path.join(build, "bench", "make_inputs"), partial], check=True)
        shutil.rmtree(directory, ignore_errors=True)
        os.rename(partial, directory)
    return directory


def splice_section(path, heading, lines):
    """Puts lines in place of the section that starts with heading (up to the next section of
    the same level), or at the end."""
    old = []
    if os.path.exists(path):
        with open(path) as f:
            old = f.read().split("\n")
    if heading in old:
        start = old.index(heading)
        end = next((i for i in range(start + 1, len(old)) if old[i].startswith("## ")), len(old))
        new = old[:start] + lines + old[end:]
    else:
        new = old + ([""] if old and old[-1] else []) + lines
    with open(path, "w") as f:
        f.write("\n".join(new))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"),
                        help="build directory with panelshow, the virtual panel and bench/")
    parser.add_argument("--reps", type=int, default=9,
                        help="measured rounds per large input, after one warm-up (default 9)")
    parser.add_argument("--small-reps", type=int, default=21,
                        help="measured rounds per 240x320 input (default 21)")
    parser.add_argument("--only", action="append", default=[],
                        help="measure only inputs whose name contains this text (repeatable)")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    parser.add_argument("--watch-seconds", type=float, default=60,
                        help="the live mode's idle window in seconds (default 60)")
    parser.add_argument("--watch-rounds", type=int, default=20,
                        help="the live mode's changes of each kind (default 20)")
    parser.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"),
                        help="where the Markdown report goes (default bench/RESULTS.md)")
    args = parser.parse_args()
    user_args = sys.argv[1:]
    if user_args[:1] == ["--build"]:  # what run.sh adds
        user_args = user_args[2:]

    def log(text):
        print(text, file=sys.stderr, flush=True)

    build = os.path.abspath(args.build)
    started = time.time()
    load_before = os.getloadavg()
    inputs_dir = make_inputs(build, os.path.join(ROOT, "build", "bench-inputs"), log)
    scratch = tempfile.mkdtemp(prefix="panelshow-bench-")

    table = ["| input | program | wall ms | CPU ms | peak RSS MiB | panelshow / this, CPU "
             "| panelshow / this, wall |", "|---|---|---:|---:|---:|---:|---:|"]
    verdict_table = ["| input | CPU vs limit | memory vs limit | ahead of every tool |",
                     "|---|---|---|---|"]
    input_lines = []
    option_table = list(table)
    option_verdicts = ["| case | targets | all met |", "|---|---|---|"]
    quality_rows = []
    all_met = True
    ran_inputs = ran_options = False
    watch_section = []

    def selected(name):
        return not args.only or any(o.lower() in name.lower() for o in args.only)

    try:
        for name, file, width, height, small, gif in INPUTS:
            if not selected(name):
                continue
            ran_inputs = True
            path = os.path.join(inputs_dir, file)
            size = os.path.getsize(path)
            reps = args.small_reps if small else args.reps
            input_lines.append("| %s | %s | %s bytes |" % (name, file, format(size, ",")))
            log("%s: %d rounds" % (name, reps))
            programs = measure(path, width, height, gif, reps, build, scratch, log)
            rows, verdicts, met = summarize(name, size, small, gif, programs)
            table += rows
            verdict_table += verdicts
            all_met = all_met and met

        for name, file, small in OPTION_CASES:
            if not selected(name):
                continue
            ran_options = True
            path = os.path.join(inputs_dir, file)
            reps = args.small_reps if small else args.reps
            log("%s: %d rounds" % (name, reps))
            programs = measure_options(option_programs(name, path, build), reps, build, scratch,
                                       log)
            rows, verdicts, met = summarize_options(name, programs)
            option_table += rows
            option_verdicts += verdicts
            all_met = all_met and met
            if "HEIC" in name:
                quality_rows += heic_quality(path, build, scratch, log)

        if selected(WATCH_NAME):
            watch_load = os.getloadavg()[0]
            watch_started = time.time()
            body, met = watch.measure(build, inputs_dir, scratch, args.watch_seconds,
                                      args.watch_rounds, log)
            watch_section = [
                WATCH_HEADING,
                "",
                "Made by `%s` on %s, panelshow %s; %.0f s; load average (1 min) before and after: "
                "%.2f, %.2f." % (
                    " ".join(["bench/run.sh"] + user_args),
                    datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                    git_revision(), time.time() - watch_started, watch_load,
                    os.getloadavg()[0]),
                "",
            ] + body + [
                "",
                "Targets: an idle watcher (file unchanged; display attached, or none and one "
                "awaited from the start of the window, 0.5 s after it said so, so the quick "
                "first 10 s of looks are in it) uses under 10 ms of CPU a minute; from a file's close() or rename() to the first report of its new "
                "frame takes at most the decode's time + 20 ms, in every change measured.",
                "",
            ]
            all_met = all_met and met

        counts = []
        if not args.no_callgrind and ran_inputs:
            log("Instruction counts (callgrind)")
            counts = ["| input | panelshow | limit | panelshow / limit |", "|---|---:|---:|---:|"]
            for file in CALLGRIND_INPUTS:
                path = os.path.join(inputs_dir, file)
                programs = programs_for(path, 1, 1, False, build)[:2]
                numbers = [callgrind_count(p.argv, p.env) for p in programs]
                text = [format(n, ",") if n else "failed" for n in numbers]
                ratio = "%.3f" % (numbers[0] / numbers[1]) if all(numbers) else "–"
                counts.append("| %s | %s | %s | %s |" % (file, text[0], text[1], ratio))
        option_counts = []
        if not args.no_callgrind and ran_options:
            log("Instruction counts with options (callgrind)")
            option_counts = ["| input | options | default run | with the options | difference |",
                             "|---|---|---:|---:|---:|"]
            for file, options in OPTION_CALLGRIND:
                path = os.path.join(inputs_dir, file)
                numbers = [callgrind_count(p.argv, p.env) for p in
                           (panelshow_with([], path, build), panelshow_with(options, path, build))]
                text = [format(n, ",") if n else "failed" for n in numbers]
                difference = "%+.1f M" % ((numbers[1] - numbers[0]) / 1e6) if all(numbers) else "–"
                option_counts.append("| %s | `%s` | %s | %s | %s |" % (
                    file, " ".join(options), text[0], text[1], difference))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    if watch_section and not ran_inputs and not ran_options:
        # The live mode alone: its section replaces the one in the report, the rest stays.
        text = "\n".join(watch_section)
        print(text)
        if args.results:
            splice_section(args.results, WATCH_HEADING, watch_section)
            log("Section written to %s" % args.results)
        log("Every target met." if all_met else "Some targets missed or not measured.")
        return 0

    load_after = os.getloadavg()
    command = " ".join(["bench/run.sh"] + user_args)
    report = [
        "# Benchmark results",
        "",
        "Made by `%s` on %s, panelshow %s; %.0f s in all." % (
            command, datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            git_revision(), time.time() - started),
        "",
        "## Machine",
        "",
    ] + machine_description(build) + [
        "- Load average (1 min) before and after: %.2f, %.2f. The machine is shared: absolute "
        "times drift, so the ratios are taken run by run." % (load_before[0], load_after[0]),
        "",
        "## Inputs",
        "",
        "| input | file | size |", "|---|---|---:|",
    ] + input_lines + [
        "",
        "## What runs",
        "",
        "- panelshow: `build/bench/panelshow FILE` on the virtual panel (the environment the "
        "`virtual-panel` launcher sets, without its shell), standard input at end of file: the "
        "whole run, from hello to the key wait.",
        "- limit: `build/bench/bench/decode_limit FILE`, which only decodes with the same library "
        "into one full-size RGB block (libjpeg scanlines; libpng's simplified API to RGB onto a "
        "zeroed block; giflib frame 0, the later frames passed over with DGifGetCode; libwebp's "
        "WebPDecodeRGBInto from the file read whole).",
        "- ImageMagick: `convert FILE -sample 240x320! rgb:-` (`FILE[0]` for GIF).",
        "- libvips: `vips resize FILE[access=sequential] out.raw 240/W --vscale 320/H "
        "--kernel nearest` (nearest neighbour, raw 8-bit RGB out; RGBA keeps its alpha band "
        "there, the other programs drop it).",
        "- Pillow: `python3 -c` open, seek(0), convert('RGB'), resize((240, 320), NEAREST), "
        "tobytes, written to standard output.",
        "",
        "Every tool's output is checked in the warm-up to be 240 × 320 × 3 bytes. Wall time, CPU "
        "time (user + sys) and peak RSS are the child's own, from wait4() in bench/measure.cpp, "
        "a small program that forks and runs each command (from Python the child would inherit "
        "Python's peak RSS at exec).",
        "",
        "## Times and memory",
        "",
        "Medians of %d rounds (%d for 240x320 inputs) after one warm-up; a ratio below 1 means "
        "panelshow took less." % (args.reps, args.small_reps),
        "",
    ] + table + [
        "",
        "## Targets",
        "",
        "CPU time at most 1.05 × the limit's (1.5 × for 240x320 inputs); peak memory at most the "
        "limit's + 8 MiB (for GIF, + the file's size); less CPU and wall time than every tool.",
        "",
    ] + verdict_table + [""]
    if ran_options:
        report += [
            "## Picture options",
            "",
            "Each option case runs its programs in an order that rotates round by round; ratios "
            "are the first program's against each other's, paired within a round, median over "
            "the rounds (%d, %d for 240x320). vipsthumbnail: `vipsthumbnail FILE --size 240x320 "
            "-o out.v` (libvips' shrink-on-load; 240x160 out). ImageMagick: `convert -define "
            "jpeg:size=480x640 FILE -thumbnail 240x320 rgb:-`." % (args.reps, args.small_reps),
            "",
        ] + option_table + [
            "",
            "Targets: `--photo` CPU at most 0.5 × vipsthumbnail's and 0.5 × the default run's, "
            "peak RSS at most 16 MiB (on the HEIC, whose thumbnail is too small to use: CPU at "
            "most 1.05 × and peak RSS at most 1.1 × the limit's full decode; on the WebP: CPU at "
            "most 0.5 × vipsthumbnail's and 1.1 × `dwebp -resize` to the same decode size, peak "
            "RSS at most 16 MiB); on the Adobe RGB JPEG at most 1.1 × its sRGB twin's CPU; `--resample area` at most 1.1 × the default run's CPU; "
            "dithering at most 3 ms more CPU than the default run.",
            "",
        ] + option_verdicts + [""]
        if quality_rows:
            report += [
                "The HEIC photo at the panel's size, against a LANCZOS downscale of its full "
                "decode (heif-convert, then Pillow), as PSNR over the picture's box:",
                "",
                "| picture | size | PSNR dB |",
                "|---|---|---:|",
            ] + quality_rows + [""]
        if option_counts:
            report += [
                "Instructions of whole runs under callgrind, with and without the options:",
                "",
            ] + option_counts + [""]
    report += watch_section
    if counts:
        report += [
            "## Instruction counts",
            "",
            "Whole runs under `valgrind --tool=callgrind` (instructions executed, start-up "
            "included); these stay put on a noisy machine, so later changes compare against them.",
            "",
        ] + counts + [""]
    text = "\n".join(report)
    print(text)
    if args.results:
        with open(args.results, "w") as f:
            f.write(text)
        log("Written to %s" % args.results)
    log("Every target met." if all_met else "Some targets missed or not measured: see Targets.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
