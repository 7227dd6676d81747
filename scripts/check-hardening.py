#!/usr/bin/env python3
"""Checks that x86-64 programs were compiled with control-flow and stack
clash protection, from their machine code alone (stripped files will do).

Debian 12's start files carry no control-flow property note, so no program
linked with them has one, whatever its own code was compiled with; and
hardening-check finds stack clash probes only by disassembling the whole
file, seconds a program. This reads each file once:

- control-flow protection: the share of functions (the entries of the
  unwind table, .eh_frame_hdr) whose first instruction is endbr64. Code
  compiled with -fcf-protection marks every function that can be reached
  indirectly, nearly all of them; code compiled without marks none.
- stack clash protection: the probe that -fstack-clash-protection writes
  after each page it takes from the stack ("sub rsp, 4096; or qword [rsp],
  0"). A program with no frame over a page has none to show: it is
  reported, and the check fails only when none of the files has one.

    scripts/check-hardening.py [--min-marked 0.6] [--partial NAME=SHARE]... FILE|FOLDER...

A folder stands for the ELF files in it (an unpacked package, say). Prints
a line a file and exits 1 when a file falls short.
"""

import argparse
import os
import struct
import sys

ENDBR64 = b"\xf3\x0f\x1e\xfa"
# sub rsp, 0x1000 ; or qword ptr [rsp], 0
STACK_PROBE = b"\x48\x81\xec\x00\x10\x00\x00\x48\x83\x0c\x24\x00"
PT_LOAD = 1
PF_X = 1


class Elf:
    def __init__(self, path):
        with open(path, "rb") as file:
            self.data = file.read()
        if self.data[:4] != b"\x7fELF" or self.data[4] != 2 or self.data[5] != 1:
            raise ValueError("not a 64-bit little-endian ELF file")
        (self.phoff, self.shoff) = struct.unpack_from("<QQ", self.data, 0x20)
        (self.phentsize, self.phnum, self.shentsize, self.shnum, self.shstrndx) = \
            struct.unpack_from("<HHHHH", self.data, 0x36)
        self.segments = []
        for index in range(self.phnum):
            kind, flags, offset, vaddr, _, filesz, _, _ = \
                struct.unpack_from("<IIQQQQQQ", self.data, self.phoff + index * self.phentsize)
            if kind == PT_LOAD:
                self.segments.append((vaddr, offset, filesz, flags))
        self.sections = {}
        names_offset = self.section_header(self.shstrndx)[4]
        for index in range(self.shnum):
            name, _, _, addr, offset, size = self.section_header(index)
            end = self.data.index(b"\0", names_offset + name)
            self.sections[self.data[names_offset + name:end].decode()] = (addr, offset, size)

    def section_header(self, index):
        return struct.unpack_from("<IIQQQQ", self.data, self.shoff + index * self.shentsize)

    def at(self, address, length):
        for vaddr, offset, filesz, _ in self.segments:
            if vaddr <= address and address + length <= vaddr + filesz:
                start = offset + address - vaddr
                return self.data[start:start + length]
        return b""

    def code(self):
        return [self.data[offset:offset + filesz] for _, offset, filesz, flags in self.segments if flags & PF_X]

    def function_starts(self):
        """The start of every function the unwind table's index lists."""
        if ".eh_frame_hdr" not in self.sections:
            return []
        addr, offset, _ = self.sections[".eh_frame_hdr"]
        version, _, count_encoding, table_encoding = struct.unpack_from("<BBBB", self.data, offset)
        # The linker writes udata4 for the count and datarel sdata4 for the
        # table; any other form is not one this check knows.
        if version != 1 or count_encoding != 0x03 or table_encoding != 0x3b:
            return []
        (count,) = struct.unpack_from("<I", self.data, offset + 8)
        table = offset + 12
        return [addr + struct.unpack_from("<i", self.data, table + 8 * entry)[0] for entry in range(count)]


def elf_files(paths):
    for path in paths:
        if not os.path.isdir(path):
            yield path
            continue
        for folder, _, names in sorted(os.walk(path)):
            for name in sorted(names):
                candidate = os.path.join(folder, name)
                if os.path.isfile(candidate) and not os.path.islink(candidate):
                    with open(candidate, "rb") as file:
                        if file.read(4) == b"\x7fELF":
                            yield candidate


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--min-marked", type=float, default=0.6,
                        help="the least share of functions that must begin with endbr64")
    parser.add_argument("--partial", action="append", default=[], metavar="NAME=SHARE",
                        help="a lower least share for the file of that name, which links code compiled elsewhere")
    parser.add_argument("files", nargs="+")
    options = parser.parse_args()
    least = {}
    for partial in options.partial:
        name, _, share = partial.partition("=")
        least[name] = float(share)
    failed = False
    probed_anywhere = False
    for path in elf_files(options.files):
        try:
            elf = Elf(path)
        except (OSError, ValueError, struct.error) as error:
            print(f"FAIL {path}: {error}")
            failed = True
            continue
        starts = elf.function_starts()
        marked = sum(1 for start in starts if elf.at(start, 4) == ENDBR64)
        share = marked / len(starts) if starts else 0.0
        probes = sum(segment.count(STACK_PROBE) for segment in elf.code())
        probed_anywhere = probed_anywhere or probes > 0
        verdict = "ok" if share >= least.get(os.path.basename(path), options.min_marked) else "FAIL"
        failed = failed or verdict == "FAIL"
        print(f"{verdict} {path}: {marked} of {len(starts)} functions marked for control-flow protection "
              f"({share:.0%}), {probes} stack clash probes")
    if not probed_anywhere:
        print("FAIL no file has a stack clash probe")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
