#!/usr/bin/env python3
"""Flash and RAM of a linked board image, by part, from its GNU ld map file.

    mapsize.py MAP RULES...     RULES: NAME=SUBSTRING[,SUBSTRING...]
    mapsize.py --ram-map MAP    README.md's RAM map of the board, in Markdown

Every input section placed in the image is given to the first part whose
substring occurs in its object's path (the rest is "other"); its size goes to
the column of the output section it lies in: .text (code and the vectors),
.rodata (constants, the unwind index, the constructors' table), .data, .bss.
Prints one JSON object: {part: {".text": n, ".rodata": n, ".data": n, ".bss": n}}.

--ram-map: the image's regions in RAM (code and constants; the constructors'
table, .data and .bss; the processor modes' stacks; the heap, all the rest)
from the output sections' addresses and board.ld's symbols in the map.
"""
import json
import re
import sys

COLUMNS = {".text": ".text", ".rodata": ".rodata", ".ARM.exidx": ".rodata",
           ".init_array": ".rodata", ".data": ".data", ".bss": ".bss"}

SECTION = re.compile(r"^([._A-Za-z][^\s]*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")
INPUT = re.compile(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
NAME_ONLY = re.compile(r"^ (\S+)$")
CONT = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")


def input_sections(path):
    """Every input section placed in the image: (column, start, size, object),
    and the alignment fill as (column, None, size, None)."""
    column = None
    pending = None
    in_map = False
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("Linker script and memory map"):
                in_map = True
                continue
            if not in_map:
                continue
            m = SECTION.match(line)
            if m or (line and not line[0].isspace()):
                # An output section (its address may be on the next line), or the end.
                column = COLUMNS.get(m.group(1) if m else line.split()[0])
                pending = None
                continue
            if column is None:
                continue
            m = INPUT.match(line)
            if m and not m.group(1).startswith("*"):
                yield column, int(m.group(2), 16), int(m.group(3), 16), m.group(4)
                pending = None
                continue
            m = NAME_ONLY.match(line)
            if m and not m.group(1).startswith("*"):
                pending = m.group(1)
                continue
            m = CONT.match(line)
            if m and pending is not None:
                yield column, int(m.group(1), 16), int(m.group(2), 16), m.group(3)
            elif line.startswith(" *fill*") and len(line.split()) >= 3:
                yield column, None, int(line.split()[2], 16), None
            pending = None


def parse(path, rules):
    parts = {name: dict.fromkeys((".text", ".rodata", ".data", ".bss"), 0) for name, _ in rules}
    parts["other"] = dict.fromkeys((".text", ".rodata", ".data", ".bss"), 0)
    for column, _, size, origin in input_sections(path):
        if origin is None:
            parts["other"][column] += size
        else:
            add(parts, rules, column, size, origin)
    return parts


def code_ranges(path):
    """Every input section of the image's code: (start, size, object), by start."""
    return sorted((start, size, origin) for column, start, size, origin in input_sections(path)
                  if column == ".text" and origin is not None)


def add(parts, rules, column, size, origin):
    for name, needles in rules:
        if any(n in origin for n in needles):
            parts[name][column] += size
            return
    parts["other"][column] += size


SYMBOL = re.compile(r"^\s+0x([0-9a-f]+)\s+([A-Za-z_][A-Za-z0-9_]*) = ")


def ram_map(path):
    """README.md's table of the board's RAM, from the map's output sections
    and the symbols board.ld sets."""
    sections = {}
    symbols = {}
    in_map = False
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("Linker script and memory map"):
                in_map = True
            elif in_map:
                m = SECTION.match(line)
                if m:
                    sections.setdefault(m.group(1), (int(m.group(2), 16), int(m.group(3), 16)))
                    continue
                m = SYMBOL.match(line)
                if m:
                    symbols[m.group(2)] = int(m.group(1), 16)
    code = sections[".text"][0]
    data = sections[".init_array"][0]
    stacks = sections[".stacks"][0]
    heap, end = symbols["__heap_start"], symbols["__heap_end"]

    def kb(n):
        return f"{round(n / 1024)} KB"

    rows = [
        (code, data, f"vector table, code, constants, lwIP and the C library included ({kb(data - code)})"),
        (data, stacks, f"static constructors' table, .data, .bss ({kb(stacks - data)}; lwIP's pools among them)"),
        (stacks, symbols["__boot_stack_top"],
         f"stacks of the processor modes: IRQ {symbols['IRQ_STACK']}, "
         f"abort/undefined {symbols['FAULT_STACK']}, boot {symbols['BOOT_STACK']}"),
        (heap, end, f"the platform heap: all the rest ({end - heap:,} bytes)".replace(",", " ")),
    ]
    lines = ["| From | To | What |", "|---|---|---|"]
    lines += [f"| 0x{a:05x} | 0x{b:05x} | {what} |" for a, b, what in rows]
    return "\n".join(lines)


def main():
    if sys.argv[1] == "--ram-map":
        print(ram_map(sys.argv[2]))
        return
    rules = []
    for rule in sys.argv[2:]:
        name, _, needles = rule.partition("=")
        rules.append((name, needles.split(",")))
    print(json.dumps(parse(sys.argv[1], rules)))


if __name__ == "__main__":
    main()
