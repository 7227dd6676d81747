#!/usr/bin/env python3
"""Start time of `tallowick version` with no daemon, side by side with
`jq --version`.

Both programs are started as whole processes (posix_spawn, output to
/dev/null, waitpid), alternately, so that both see the same load on the
machine; after a warm-up the medians of many runs are compared. The target
is a ratio of at most 2.

    python3 bench/cli_start.py build/release/tallowick_cli/tallowick-cli
    python3 bench/cli_start.py --runs 1000 /usr/local/bin/tallowick
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time


def run_once(argv, environment, devnull):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, environment,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status = os.waitpid(pid, 0)
    elapsed = (time.perf_counter_ns() - start) / 1e6
    if status != 0:
        sys.exit(f"{argv[0]} failed with wait status {status}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tool", help="the tallowick binary to measure")
    parser.add_argument("--runs", type=int, default=500)
    parser.add_argument("--warmup", type=int, default=30)
    parser.add_argument("--jq", default=shutil.which("jq") or "/usr/bin/jq")
    options = parser.parse_args()

    # No daemon: development mode with an empty runtime folder, so no
    # machine-wide daemon answers and the ping fails at once.
    runtime = tempfile.mkdtemp(prefix="tallowick-start-")
    environment = dict(os.environ, TALLOWICK_DEV="1", XDG_RUNTIME_DIR=runtime)
    commands = {
        "tallowick version": [os.path.abspath(options.tool), "version"],
        "jq --version": [options.jq, "--version"],
    }
    devnull = os.open(os.devnull, os.O_WRONLY)
    times = {name: [] for name in commands}
    try:
        for _ in range(options.warmup):
            for argv in commands.values():
                run_once(argv, environment, devnull)
        for _ in range(options.runs):
            for name, argv in commands.items():
                times[name].append(run_once(argv, environment, devnull))
    finally:
        os.rmdir(runtime)

    for name, values in times.items():
        print(f"{name:20} median {statistics.median(values):7.2f} ms   min {min(values):7.2f} ms   "
              f"({len(values)} runs)")
    ratio = statistics.median(times["tallowick version"]) / statistics.median(times["jq --version"])
    print(f"ratio of medians: {ratio:.2f} (target at most 2)")
    print(f"binary size: {os.path.getsize(options.tool) / 1e6:.1f} MB")
    return 0 if ratio <= 2 else 1


if __name__ == "__main__":
    sys.exit(main())
