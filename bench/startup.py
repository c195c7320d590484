"""Start-up: what a run costs before it does anything, as `panelshow --version` shows it (it
loads every library the program links and prints a few lines), against a bare C++ program that
prints one line with iostream (bench/bare_hello.cpp).

Rounds run the two back to back, alternating which goes first; the CPU time (user + sys, from
wait4 through bench/measure) is paired within a round and the median ratio reported, as the
other rows are. Beside it: instructions counted by valgrind (callgrind, the dynamic loader
included), and the shared libraries each maps (LD_DEBUG=files).
Target: panelshow --version at most 1.5 x the bare program's CPU.

    python3 bench/startup.py BUILD_DIR [--rounds N]
"""

import argparse
import os
import re
import statistics
import subprocess
import tempfile

TARGET_RATIO = 1.5


def cpu_seconds(measure, command):
    with tempfile.NamedTemporaryFile("r") as result:
        subprocess.run([measure, result.name] + command, check=True, stdout=subprocess.DEVNULL)
        wall, cpu, rss, status = result.read().split()
        if int(status) != 0:
            raise SystemExit("%s ended with status %s" % (command, status))
        return float(cpu)


def instructions(command):
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    found = re.search(r"Collected : (\d+)", done.stderr)
    return int(found.group(1)) if found else 0


def libraries(command):
    environment = dict(os.environ, LD_DEBUG="files")
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          env=environment, check=True)
    names = re.findall(r"file=(\S+) \[0\];  needed by", done.stderr)
    return sorted(set(os.path.basename(n) for n in names))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=41)
    args = parser.parse_args()
    measure = os.path.join(args.build, "bench", "measure")
    bare = [os.path.join(args.build, "bench", "bare_hello")]
    panelshow = [os.path.join(args.build, "panelshow"), "--version"]

    for command in (bare, panelshow):  # warm the page cache
        cpu_seconds(measure, command)
    ratios, bare_cpu, panelshow_cpu = [], [], []
    for round_number in range(args.rounds):
        order = [bare, panelshow] if round_number % 2 == 0 else [panelshow, bare]
        got = {tuple(c): cpu_seconds(measure, c) for c in order}
        bare_cpu.append(got[tuple(bare)])
        panelshow_cpu.append(got[tuple(panelshow)])
        if got[tuple(bare)] > 0:
            ratios.append(got[tuple(panelshow)] / got[tuple(bare)])

    ratio = statistics.median(ratios)
    print("### Start-up\n")
    print("`python3 bench/startup.py %s --rounds %d`; load average %.2f.\n"
          % (args.build, args.rounds, os.getloadavg()[0]))
    print("| program | CPU ms (median) | CPU ms (least) | instructions | shared libraries mapped |")
    print("|---|---|---|---|---|")
    for name, command, cpu in (("bare C++ (iostream, one line)", bare, bare_cpu),
                               ("`panelshow --version`", panelshow, panelshow_cpu)):
        print("| %s | %.2f | %.2f | %d | %d |" % (name, statistics.median(cpu) * 1000,
                                                min(cpu) * 1000, instructions(command),
                                                len(libraries(command))))
    print("\nCPU ratio, paired by round: median %.2f (target at most %.1f): %s; of the least "
          "times %.2f\n" % (ratio, TARGET_RATIO, "met" if ratio <= TARGET_RATIO else "NOT MET",
                            min(panelshow_cpu) / min(bare_cpu)))
    print("Libraries `panelshow --version` maps: %s\n" % ", ".join(libraries(panelshow)))


if __name__ == "__main__":
    main()
