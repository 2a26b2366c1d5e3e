#!/usr/bin/env python3
"""Flash and RAM of a linked board image, by part, from its GNU ld map file.

    mapsize.py MAP RULES...     RULES: NAME=SUBSTRING[,SUBSTRING...]
    mapsize.py --ram-map MAP    README.md's memory map of the board, in Markdown

Every input section placed in the image is given to the first part whose
substring occurs in its object's path (the rest is "other"); its size goes to
the column of the output section it lies in: .text (code and the vectors),
.rodata (constants, the unwind index, the constructors' table), .data, .bss.
Besides, by the memory regions of the linker script (the map's "Memory
Configuration"): "flash" counts what lies in a region the image cannot
write (the lm3s6965's flash: code, constants and the .data's load image),
"ram" what lies in a writable one (.data and .bss there; on versatilepb,
whose image is loaded into RAM, everything).
Prints one JSON object:
{part: {".text": n, ".rodata": n, ".data": n, ".bss": n, "flash": n, "ram": n}}.

--ram-map: the image's regions in memory (code and constants; the .data's
load image in flash; the constructors' table, .data and .bss; the stacks;
the heap, all the rest) from the output sections' addresses and board.ld's
symbols in the map.
"""
import json
import re
import sys

COLUMNS = {".text": ".text", ".rodata": ".rodata", ".ARM.exidx": ".rodata",
           ".init_array": ".rodata", ".data": ".data", ".bss": ".bss"}

SECTION = re.compile(r"^([._A-Za-z][^\s]*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)"
                     r"(?:\s+load address 0x([0-9a-f]+))?")
REGION = re.compile(r"^(\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*(\S*)$")
COLUMN_NAMES = (".text", ".rodata", ".data", ".bss", "flash", "ram")
INPUT = re.compile(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
NAME_ONLY = re.compile(r"^ (\S+)$")
CONT = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")


def regions(path):
    """The linker script's memory regions: [(name, origin, length, writable)]."""
    out = []
    inside = False
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("Memory Configuration"):
                inside = True
            elif line.startswith("Linker script and memory map"):
                break
            elif inside:
                m = REGION.match(line.strip())
                if m and m.group(1) != "*default*" and m.group(1) != "Name":
                    out.append((m.group(1), int(m.group(2), 16), int(m.group(3), 16),
                                "w" in m.group(4)))
    return out


def writable(regions_, address):
    """Whether the region holding address is writable (None: in no region)."""
    for _, origin, length, rw in regions_:
        if origin <= address < origin + length:
            return rw
    return None


def input_sections(path, with_load=False):
    """Every input section placed in the image: (column, start, size, object),
    and the alignment fill as (column, None, size, None). with_load: each
    tuple also holds the load address of its output section's start less
    the start (0 when it is loaded where it runs)."""
    column = None
    pending = None
    in_map = False
    shift = 0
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
                shift = int(m.group(4), 16) - int(m.group(2), 16) if m and m.group(4) else 0
                pending = None
                continue
            if column is None:
                continue
            extra = (shift,) if with_load else ()
            m = INPUT.match(line)
            if m and not m.group(1).startswith("*"):
                yield (column, int(m.group(2), 16), int(m.group(3), 16), m.group(4)) + extra
                pending = None
                continue
            m = NAME_ONLY.match(line)
            if m and not m.group(1).startswith("*"):
                pending = m.group(1)
                continue
            m = CONT.match(line)
            if m and pending is not None:
                yield (column, int(m.group(1), 16), int(m.group(2), 16), m.group(3)) + extra
            elif line.startswith(" *fill*") and len(line.split()) >= 3:
                fields = line.split()
                yield (column, int(fields[1], 16), int(fields[2], 16), None) + extra
            pending = None


def parse(path, rules):
    parts = {name: dict.fromkeys(COLUMN_NAMES, 0) for name, _ in rules}
    parts["other"] = dict.fromkeys(COLUMN_NAMES, 0)
    memory = regions(path)
    for column, start, size, origin, shift in input_sections(path, with_load=True):
        part = parts["other"] if origin is None else parts[part_of(rules, origin)]
        part[column] += size
        # Where it runs, and its load image when that lies elsewhere (.data's
        # initial values in flash); .bss has no bytes to load.
        rw = writable(memory, start) if start is not None else None
        if rw is not None:
            part["ram" if rw else "flash"] += size
        if shift and column == ".data" and start is not None and \
                writable(memory, start + shift) is False:
            part["flash"] += size
    return parts


def code_ranges(path):
    """Every input section of the image's code: (start, size, object), by start."""
    return sorted((start, size, origin) for column, start, size, origin in input_sections(path)
                  if column == ".text" and origin is not None)


def part_of(rules, origin):
    for name, needles in rules:
        if any(n in origin for n in needles):
            return name
    return "other"


SYMBOL = re.compile(r"^\s+0x([0-9a-f]+)\s+([A-Za-z_][A-Za-z0-9_]*) = ")


def ram_map(path):
    """README.md's table of the board's memory, from the map's output sections
    and the symbols board.ld sets: on versatilepb all of it in RAM; on a
    board with flash (the lm3s6965) the code, the constants and the .data's
    load image there, the rest in SRAM."""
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
                    lma = int(m.group(4), 16) if m.group(4) else int(m.group(2), 16)
                    sections.setdefault(m.group(1), (int(m.group(2), 16), int(m.group(3), 16), lma))
                    continue
                m = SYMBOL.match(line)
                if m:
                    symbols[m.group(2)] = int(m.group(1), 16)
    memory = regions(path)
    code = sections[".text"][0]
    stacks = sections[".stacks"][0]
    heap, end = symbols["__heap_start"], symbols["__heap_end"]

    def kb(n):
        return f"{round(n / 1024)} KB"

    def spaced(n):
        return f"{n:,}".replace(",", " ")

    if "IRQ_STACK" in symbols:
        stack_text = (f"stacks of the processor modes: IRQ {symbols['IRQ_STACK']}, "
                      f"abort/undefined {symbols['FAULT_STACK']}, boot {symbols['BOOT_STACK']}")
    else:
        stack_text = (f"stacks: the handlers' (the main stack) {symbols['HANDLER_STACK']}, "
                      f"boot {symbols['BOOT_STACK']}")
    if writable(memory, sections[".data"][0]) != writable(memory, code):
        # Flash and SRAM: .data runs in SRAM and is loaded from flash.
        flash = next(r for r in memory if r[1] <= code < r[1] + r[2])
        data, data_size, data_load = sections[".data"]
        constants_end = data_load
        rows = [
            (code, constants_end, f"flash: vector table, code, constants, the constructors' table, "
             f"lwIP and the C library included ({kb(constants_end - code)})"),
            (data_load, data_load + data_size, f"flash: .data's initial values ({spaced(data_size)} bytes)"),
            (data_load + data_size, flash[1] + flash[2],
             f"flash: free ({spaced(flash[1] + flash[2] - data_load - data_size)} bytes)"),
            (data, stacks, f"SRAM: .data, .bss ({kb(stacks - data)}; lwIP's pools among them)"),
            (stacks, symbols["__boot_stack_top"], "SRAM: " + stack_text),
            (heap, end, f"SRAM: the platform heap, all the rest ({spaced(end - heap)} bytes)"),
        ]
        width = 8
    else:
        data = sections[".init_array"][0]
        rows = [
            (code, data, f"vector table, code, constants, lwIP and the C library included ({kb(data - code)})"),
            (data, stacks, f"static constructors' table, .data, .bss ({kb(stacks - data)}; lwIP's pools among them)"),
            (stacks, symbols["__boot_stack_top"], stack_text),
            (heap, end, f"the platform heap: all the rest ({spaced(end - heap)} bytes)"),
        ]
        width = 5
    lines = ["| From | To | What |", "|---|---|---|"]
    lines += [f"| 0x{a:0{width}x} | 0x{b:0{width}x} | {what} |" for a, b, what in rows]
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
