#!/usr/bin/env python3
"""Writes tallowick_cli/StartFunctions.ld: the functions that the starts
measured by cli_start.py run, for the tool's link to place side by side.

A start touches each page of code it runs, and the kernel maps a file's pages
64 KB at a time, one page fault for each such window: spread over the tool's
1.5 MB of code, the start's functions (about 200 KB for `version`) cost some
15 faults where side by side they cost 4 or 5 (bench/cli_start.md). Debian
12's linker cannot order functions from a list, but its scripts can: every
function is compiled into a section of its own, and the script collects the
start's sections into one output section placed after the rest of the code.

The functions are those that callgrind sees run in `version`, `--help`,
`status`, `show ... --no-wait` and `validate` of an example (cli_start.py's
commands, with no daemon), `version`'s first, then in `version`, `status`
and `show ... --no-wait` answered by a development daemon (--daemon), as
on an installed system. Run it on the tool built with the package's flags,
not stripped, after a change that alters what a start runs; a list that is
out of date costs only the faults of what it misses (names it lists that no
longer exist match nothing).

    python3 bench/cli_start_order.py build/pkg/tallowick_cli/tallowick-cli \
        --daemon build/dev/tallowickd/tallowickd
"""

import argparse
import bisect
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_start  # noqa: E402

OUTPUT = os.path.join(cli_start.ROOT, "tallowick_cli", "StartFunctions.ld")

HEADER = """\
/* The functions that the tool's common starts run, placed side by side after
   the rest of its code, so that a start touches a few 64 KB windows of it
   instead of most (tallowick_cli/CMakeLists.txt; bench/cli_start.md has the
   figures). Written by bench/cli_start_order.py from callgrind runs of the
   tool built with the package's flags: run it again after a change that
   alters what a start runs. A name that no longer exists matches nothing. */
SECTIONS
{
  .text.start :
  {
    /* The program's entry, which runs first. */
    *crt1.o(.text .text.*)
"""

FOOTER = """\
    /* The unwinder, for the commands that end by an exception (help, a
       daemon that does not answer); compiled without a section for each
       function. */
    *libgcc_eh.a:unwind-dw2.o(.text .text.*)
    *libgcc_eh.a:unwind-dw2-fde-dip.o(.text .text.*)
  }
}
INSERT AFTER .text;
"""


def executed_functions(profile, tool):
    """The mangled names of the tool's functions in a callgrind profile."""
    objects, functions, names = {}, {}, []
    current = None
    with open(profile, errors="replace") as lines:
        for line in lines:
            match = re.match(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if not match:
                continue
            kind, ident, name = match.groups()
            table = objects if kind in ("ob", "cob") else functions
            if name is not None:
                table[ident] = name
            if kind == "ob":
                current = objects[ident]
            elif kind == "fn" and current and (current == "???" or os.path.realpath(current) == tool):
                # Valgrind places code outside the section called .text in
                # no object ("???"): in a tool linked with the list, the
                # functions it placed.
                # A recursive call shows as name'2.
                names.append(re.sub(r"'\d+$", "", functions[ident]))
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tool", help="the tool built with the package's flags, with its symbols")
    parser.add_argument("--output", default=OUTPUT)
    parser.add_argument("--daemon", help="a tallowickd to answer the tool in development mode")
    options = parser.parse_args()
    tool = os.path.realpath(options.tool)

    # Symbols of code by address: a function's section is named after the
    # name the compiler gave it, which may be an alias of the one callgrind
    # reports (constructors and destructors have two).
    by_address, address_of, ends = {}, {}, {}
    nm = subprocess.run(["nm", "--defined-only", "-S", tool], capture_output=True, text=True, check=True)
    for line in nm.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3:
            # No size: the split-off part of a function, say.
            fields.insert(1, "1")
        if len(fields) == 4 and fields[2] in "tTwWiI":
            address = int(fields[0], 16)
            by_address.setdefault(address, []).append(fields[3])
            address_of.setdefault(fields[3], address)
            ends[address] = max(ends.get(address, 0), address + int(fields[1], 16))
    starts = sorted(by_address)

    def function_at(name):
        """The address of the function callgrind names: by its name, or by
        an address in it (a function without a symbol of its size)."""
        if not re.fullmatch(r"0x[0-9a-f]+", name):
            return address_of.get(name)
        address = int(name, 16)
        index = bisect.bisect_right(starts, address) - 1
        if index >= 0 and address < ends[starts[index]]:
            return starts[index]
        return None

    ordered, placed = [], set()

    def profile(runtime, name, argv, expected):
        """Adds the functions that the command runs and no earlier one ran,
        by name, so that the list changes only where what runs changed."""
        environment = dict(os.environ, TALLOWICK_DEV="1", XDG_RUNTIME_DIR=runtime, HOME=runtime)
        output = os.path.join(runtime, "callgrind.out")
        run = subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={output}"] + argv,
                             env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if run.returncode != expected:
            sys.exit(f"{name} ended with {run.returncode}, not {expected}")
        added = []
        for function in executed_functions(output, tool):
            address = function_at(function)
            if address is None or address in placed:
                continue
            placed.add(address)
            added.append(sorted(by_address[address]))
        ordered.extend(sorted(added))
        os.remove(output)

    # No daemon: development mode with an empty runtime folder.
    with tempfile.TemporaryDirectory(prefix="tallowick-order-") as runtime:
        for name, (argv, expected) in cli_start.commands(tool, "").items():
            profile(runtime, name, argv, expected)
    if options.daemon:
        with tempfile.TemporaryDirectory(prefix="tallowick-order-") as runtime:
            environment = dict(os.environ, TALLOWICK_DEV="1", XDG_RUNTIME_DIR=runtime, HOME=runtime)
            daemon = subprocess.Popen([options.daemon], env=environment, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            try:
                socket = os.path.join(runtime, "com.copperfen.Tallowick.daemon.dev.sock")
                while not os.path.exists(socket):
                    if daemon.poll() is not None:
                        sys.exit(f"{options.daemon} ended with {daemon.returncode}")
                    time.sleep(0.05)
                # The development daemon knows no workflow and no session:
                # status lists none, show is refused with 10.
                measured = cli_start.commands(tool, "")
                for name, expected in (("version", 0), ("status", 0), ("show --no-wait", 10)):
                    profile(runtime, name, measured[name][0], expected)
            finally:
                daemon.terminate()
                daemon.wait()

    # The parts of these functions that the compiler split off as unlikely
    # (the paths that throw, mostly) have sections of their own: all of
    # them go last, since which of them ran depends on where they lay.
    functions = [names for names in ordered if not any(name.endswith(".cold") for name in names)]
    cold = sorted({name for names in functions for name in names if name + ".cold" in address_of})
    with open(options.output, "w") as out:
        out.write(HEADER)
        for names in functions:
            sections = []
            for name in names:
                if name.startswith("_GLOBAL__sub_I_") or name == "main":
                    # What runs once at start: the compiler's own group.
                    sections.append(".text.startup." + name)
                else:
                    sections.append(".text." + name)
            out.write(f"    *({' '.join(sections)})\n")
        out.write("    /* Their unlikely parts. */\n")
        for name in cold:
            out.write(f"    *(.text.unlikely.{name})\n")
        out.write(FOOTER)
    print(f"{len(functions)} functions and {len(cold)} unlikely parts written to {options.output}")


if __name__ == "__main__":
    main()
