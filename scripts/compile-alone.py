#!/usr/bin/env python3
"""Compiles files alone, syntax only, with the flags of their program.

The test command compiles each test program's files sixteen to a unit, where a
file that misses an include still compiles whenever an earlier file of its
unit included the header; a development build compiles each file alone and
breaks. This check compiles each file a change touched that BUILD compiles
in such a batch on its own (-fsyntax-only: no code, no object), with the
flags of its program, read from BUILD's compile_commands.json.

Usage: scripts/compile-alone.py BUILD [-j JOBS] [--all | FILE...]
  Without files: the files changed since the base below (and any not yet
  committed). --all: every file.

The base. On a branch of main (HEAD not contained in origin/main): where it
left main, the merge base, so a branch's run checks everything it changed.
On main itself (the test command runs on a fresh clone of main, where
origin/main is HEAD): the last RECENT commits of main's own line (first
parents). Main moves by a round's merges and the lead's own commits, so far
at most about fifteen of them a round, and each round's test command runs
after them: every file is compiled alone at least once after it changed,
and one changed longer ago was checked by an earlier round. A file takes
about 5 s of processor time (gtest, asio and the headers of its program),
and a round's merges can touch seventy batched files: without files named,
the MOST most lately changed are compiled (what is not yet committed, then
commit by commit from the newest), about three minutes of one core, which a
machine of two cores can spare beside the tests. The others changed
longer ago, most of them before an earlier run that checked them; --all
checks every file.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

RECENT = 20
MOST = 32
EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904"


def git(*args):
    return subprocess.run(["git", *args], check=True, capture_output=True, text=True).stdout.strip()


def base_commit():
    head = git("rev-parse", "HEAD")
    try:
        base = git("merge-base", "HEAD", "origin/main")
    except subprocess.CalledProcessError:
        base = None
    if base and base != head:
        return base, "where this branch left origin/main"
    line = git("rev-list", "--first-parent", f"--max-count={RECENT + 1}", "HEAD").split()
    if len(line) <= RECENT:
        # A short (or shallow) history: all of it.
        return EMPTY_TREE, "the whole history"
    return line[-1], f"the last {RECENT} commits of main"


def changed_files():
    """The .cpp files changed since the base, most lately changed first:
    new files not yet added and uncommitted changes, then each commit's
    from the newest down. Files deleted since are left out."""
    base, why = base_commit()
    names = git("ls-files", "--others", "--exclude-standard").split("\n")
    names += git("diff", "--name-only", "--diff-filter=d", "HEAD").split("\n")
    log_range = "HEAD" if base == EMPTY_TREE else f"{base}..HEAD"
    names += git("log", "--first-parent", "-m", "--name-only", "--format=", log_range).split("\n")
    ordered = []
    for name in names:
        if name.endswith(".cpp") and name not in ordered and os.path.exists(name):
            ordered.append(name)
    return ordered, why


def all_files():
    return sorted(n for n in git("ls-files").split("\n") if n.endswith(".cpp"))


# The options that name what a compile writes and reads: the command's own,
# not its program's.
OWN_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
OWN_ALONE = {"-c", "-MD", "-MMD"}


def batched_files(build):
    """Maps every source file the build compiles in a batch (a unity file of
    CMake's) after another to the folder and arguments that compile it alone:
    its batch's command without the batch's own parts. Files the build
    compiles on their own, or first in a batch, are not in the map: the
    build has checked them already."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    alone = {}
    for entry in entries:
        if not re.search(r"/Unity/unity_[^/]*$", entry["file"]):
            continue
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        kept, skip = [], False
        for arg in args:
            if skip:
                skip = False
            elif arg in OWN_WITH_VALUE:
                skip = True
            elif arg not in OWN_ALONE and arg != entry["file"]:
                kept.append(arg)
        with open(entry["file"]) as f:
            sources = re.findall(r'^#include "([^"]+)"', f.read(), re.M)
        # The first file of a batch is compiled as if alone: nothing comes
        # before it.
        for source in sources[1:]:
            alone[os.path.realpath(source)] = (entry["directory"], kept)
    return alone


def main():
    parser = argparse.ArgumentParser(description="Compiles test files alone, syntax only.")
    parser.add_argument("build")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--all", action="store_true")
    parser.add_argument("files", nargs="*")
    options = parser.parse_args()
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

    if options.files:
        files, why = options.files, "the files named"
    elif options.all:
        files, why = all_files(), "every test file"
    else:
        files, why = changed_files()
    alone = batched_files(options.build)
    work = []
    for name in files:
        path = os.path.realpath(name)
        if path in alone:
            directory, args = alone[path]
            work.append((name, directory, [args[0], "-fsyntax-only", *args[1:], path]))
    left_out = 0
    if not options.files and not options.all and len(work) > MOST:
        left_out = len(work) - MOST
        work = work[:MOST]

    start = time.monotonic()

    def compile_one(item):
        name, directory, command = item
        done = subprocess.run(command, cwd=directory, capture_output=True, text=True)
        return name, done.returncode, done.stderr

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for name, status, errors in pool.map(compile_one, work):
            if status != 0:
                failed.append(name)
                sys.stderr.write(errors)
    print(f"compile-alone: {len(work)} of {len(files)} files ({why}; the others the build compiles "
          f"alone, or not at all) compiled alone in "
          f"{time.monotonic() - start:.0f} s, {len(failed)} failed")
    if left_out:
        print(f"compile-alone: {left_out} more changed longer ago left out; every file: --all")
    for name in failed:
        print(f"compile-alone: {name} does not compile alone: it must include what it uses", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
