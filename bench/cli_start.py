#!/usr/bin/env python3
"""Start time of the command-line tool, side by side with `jq --version`.

Measured: `tallowick version`, `--help`, `status`, `show --title ... --no-wait`
and `validate` of an example document, with no daemon (development mode with
an empty runtime folder, so every exchange fails at once: `status` and `show`
end with 50). Each is started as a whole process (posix_spawn, output to
/dev/null, wait4), all of them and `jq --version` in a shuffled order in every
round, so that all see the same load on the machine; after a warm-up the
medians of many rounds are compared. Besides the wall time, the medians of
the processor time (user + system) and of the minor page faults, which vary
less on a busy machine. Target: `version` at most jq's wall time.
It exits 1 above the target.

    python3 bench/cli_start.py build/release/tallowick_cli/tallowick-cli
    python3 bench/cli_start.py --runs 1000 --before /tmp/old-tallowick /usr/local/bin/tallowick
"""

import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

TARGET = 1.0
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_once(argv, environment, devnull, expected):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, environment,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, usage = os.wait4(pid, 0)
    elapsed = (time.perf_counter_ns() - start) / 1e6
    if os.waitstatus_to_exitcode(status) != expected:
        sys.exit(f"{' '.join(argv)} ended with {os.waitstatus_to_exitcode(status)}, not {expected}")
    return elapsed, (usage.ru_utime + usage.ru_stime) * 1e3, usage.ru_minflt


def commands(tool, label):
    example = os.path.join(ROOT, "examples", "welcome.json")
    tool = os.path.abspath(tool)
    return {
        f"{label}version": ([tool, "version"], 0),
        f"{label}--help": ([tool, "--help"], 0),
        f"{label}status": ([tool, "status"], 50),
        f"{label}show --no-wait": ([tool, "show", "--title", "Hello", "--message", "Time to restart.",
                                    "--no-wait"], 50),
        f"{label}validate": ([tool, "validate", example], 0),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tool", help="the tallowick binary to measure")
    parser.add_argument("--before", help="an earlier build, measured in the same rounds")
    parser.add_argument("--runs", type=int, default=500)
    parser.add_argument("--warmup", type=int, default=30)
    parser.add_argument("--jq", default=shutil.which("jq") or "/usr/bin/jq")
    options = parser.parse_args()

    # No daemon: development mode with an empty runtime folder, so no
    # machine-wide daemon answers and every exchange fails at once.
    runtime = tempfile.mkdtemp(prefix="tallowick-start-")
    environment = dict(os.environ, TALLOWICK_DEV="1", XDG_RUNTIME_DIR=runtime, HOME=runtime)
    measured = {"jq --version": ([options.jq, "--version"], 0)}
    if options.before:
        measured.update(commands(options.before, "before: "))
    measured.update(commands(options.tool, ""))
    devnull = os.open(os.devnull, os.O_WRONLY)
    samples = {name: [] for name in measured}
    order = list(measured)
    try:
        for round_number in range(options.warmup + options.runs):
            random.shuffle(order)
            for name in order:
                argv, expected = measured[name]
                sample = run_once(argv, environment, devnull, expected)
                if round_number >= options.warmup:
                    samples[name].append(sample)
    finally:
        os.rmdir(runtime)

    def median(name, index):
        return statistics.median(sample[index] for sample in samples[name])

    jq_wall = median("jq --version", 0)
    jq_cpu = median("jq --version", 1)
    print(f"{'':24} {'wall ms':>8} {'ratio':>6} {'cpu ms':>7} {'ratio':>6} {'faults':>7}   ({options.runs} rounds)")
    for name in measured:
        wall, cpu, faults = median(name, 0), median(name, 1), median(name, 2)
        print(f"{name:24} {wall:8.2f} {wall / jq_wall:6.2f} {cpu:7.2f} {cpu / jq_cpu:6.2f} {faults:7.0f}")
    ratio = median("version", 0) / jq_wall
    print(f"version against jq: {ratio:.2f} (target at most {TARGET})")
    print(f"binary size: {os.path.getsize(options.tool) / 1e6:.1f} MB")
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
