#!/usr/bin/env python3
"""bench/board/icount.py's reading of qemu's execution trace, on small
traces in qemu 7.2's two register-dump forms: versatilepb's ARM926 (a PSR
line, SVC and IRQ modes, the switch a call of torva_switch) and the
lm3s6965's Cortex-M3 (an XPSR line, thread and handler mode, the switch the
PendSV handler). What is counted, what goes to the handlers, a stopped block
taken back, and the call tree kept across thread switches."""
import os
import sys
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "board"))
import icount  # noqa: E402


def symbols(entries):
    """icount's symbol table without an image: (start, size, name) rows."""
    table = icount.Symbols.__new__(icount.Symbols)
    table.entries = sorted(entries)
    table.starts = [e[0] for e in table.entries]
    table.by_name = {name: (start, size) for start, size, name in table.entries}
    return table


class Trace:
    """Writes qemu's lines for blocks: translated once (IN: and its
    instructions), then a Trace line and the registers each time it runs."""

    def __init__(self, m_profile):
        self.m_profile = m_profile
        self.lines = []
        self.translated = {}

    def block(self, pc, size, sp, mode):
        ptr = self.translated.get(pc)
        if ptr is None:
            ptr = self.translated[pc] = f"0x7f00{len(self.translated):08x}"
            self.lines += ["----------------", "IN: "]
            self.lines += [f"0x{pc + 2 * i:08x}:  4770       bx       lr" for i in range(size)]
            self.lines.append("")
        self.lines.append(f"Trace 0: {ptr} [00800400/{pc:08x}/00000110/ff000200] ")
        self.lines += ["R00=00000000 R01=00000000 R02=00000000 R03=00000000",
                       "R04=00000000 R05=00000000 R06=00000000 R07=00000000",
                       "R08=00000000 R09=00000000 R10=00000000 R11=00000000",
                       f"R12=00000000 R13={sp:08x} R14=fffffffd R15={pc:08x}"]
        if self.m_profile:
            self.lines.append(f"XPSR=01000000 ---- T {mode}")
        else:
            self.lines.append(f"PSR=600001d3 -ZC- A {mode}")
        return ptr

    def stopped(self, ptr):
        self.lines.append(f"Stopped execution of TB chain before {ptr} [00000000] ")


def count(trace, table):
    counter = icount.Counter(table, "firmware")
    counter.run(line + "\n" for line in trace.lines)
    return counter


class CortexM3(unittest.TestCase):
    TABLE = [(0x100, 0x40, "a_work"), (0x200, 0x40, "b_work"),
             (0x300, 0x20, "torva_pendsv"), (0x400, 0x10, "board_systick")]

    def test_thread_mode_counted_handlers_apart_and_the_tree_across_switches(self):
        t = Trace(m_profile=True)
        t.block(0x100, 3, 0x20001000, "priv-thread")   # thread A
        t.block(0x400, 1, 0x20008000, "handler")       # the tick, on the main stack
        t.block(0x110, 2, 0x20000ff8, "priv-thread")   # A, its frame pushed
        t.block(0x300, 5, 0x20008000, "handler")       # PendSV: A out
        t.block(0x200, 4, 0x20002000, "priv-thread")   # thread B, started
        t.block(0x300, 5, 0x20008000, "handler")       # PendSV: B out
        t.block(0x120, 2, 0x20000ff0, "priv-thread")   # A again, where it was
        c = count(t, symbols(self.TABLE))
        self.assertEqual((c.counted, c.irq, c.ticks), (3 + 2 + 4 + 2, 1 + 5 + 5, 1))
        self.assertEqual(c.per_function, {"a_work": 7, "b_work": 4})
        # A's call stack came back with A: its last block counts for a_work's tree.
        self.assertEqual(c.inclusive, {"a_work": 7, "b_work": 4})

    def test_a_block_stopped_before_its_first_instruction_is_taken_back(self):
        t = Trace(m_profile=True)
        t.block(0x100, 3, 0x20001000, "priv-thread")
        ptr = t.block(0x110, 6, 0x20001000, "priv-thread")
        t.stopped(ptr)
        c = count(t, symbols(self.TABLE))
        self.assertEqual((c.counted, c.per_function["a_work"]), (3, 3))


class Arm926(unittest.TestCase):
    TABLE = [(0x100, 0x40, "a_work"), (0x200, 0x40, "b_work"), (0x300, 0x20, "torva_switch"),
             (0x400, 0x10, "(anonymous namespace)::TickHandler()")]

    def test_svc_mode_counted_irq_apart_and_the_tree_across_switches(self):
        t = Trace(m_profile=False)
        t.block(0x100, 3, 0x1000, "svc32")
        t.block(0x400, 2, 0x8000, "irq32")
        t.block(0x300, 4, 0x0ff8, "svc32")   # A calls the switch
        t.block(0x200, 5, 0x2000, "svc32")   # B runs
        t.block(0x300, 4, 0x1ff8, "svc32")   # B calls the switch
        t.block(0x110, 1, 0x0ff8, "svc32")   # A returns from it
        c = count(t, symbols(self.TABLE))
        self.assertEqual((c.counted, c.irq, c.ticks), (3 + 4 + 5 + 4 + 1, 2, 1))
        self.assertEqual(c.inclusive["a_work"], 3 + 4 + 1)
        self.assertEqual(c.inclusive["b_work"], 5 + 4)


if __name__ == "__main__":
    unittest.main()
