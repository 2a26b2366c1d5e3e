#!/usr/bin/env python3
"""tools/stackcheck's measure of functions that have no compiler frame (the
C library's, the start-up's), on small assembled images: each prologue form
of ARM, Thumb and Thumb-2, the tail calls that make callees, the indirect
calls, and which board an image's attributes name. Exit status 77 (skipped)
without the cross toolchain."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "stackcheck"))
import stackcheck  # noqa: E402

GCC = "arm-none-eabi-gcc"
OBJDUMP = "arm-none-eabi-objdump"


def function(name, body, binding=".global"):
    return f"""
        {binding} {name}
        .type {name}, %function
{name}:
{body}
        .size {name}, . - {name}
"""


# Thumb-2 (the lm3s6965's Cortex-M3). cbz reaches only forward and has no
# relocation, so its target comes right after it and is local.
THUMB2 = ".syntax unified\n.thumb\n.text\n" + "".join([
    function("wide_push", """
        push.w  {r4-r11, lr}
        sub.w   sp, sp, #264
        bl      leaf
        add.w   sp, sp, #264
        pop.w   {r4-r11, pc}"""),
    function("big_frame", """
        stmdb   sp!, {r4, r5, lr}
        subw    sp, sp, #1044
        addw    sp, sp, #1044
        ldmia.w sp!, {r4, r5, pc}"""),
    function("pre_decrement", """
        str.w   lr, [sp, #-4]!
        strd    r4, r5, [sp, #-8]!
        ldrd    r4, r5, [sp], #8
        ldr.w   pc, [sp], #4"""),
    function("double_registers", """
        .fpu    vfpv3-d16
        vpush   {d8-d9}
        vpop    {d8-d9}
        bx      lr"""),
    function("tail_calls", """
        cmp     r0, #0
        beq.w   leaf
        cbz     r1, next
        b.w     other"""),
    function("next", """
        bx      lr""", ".local"),
    function("through_pointer", """
        push    {r3, lr}
        blx     r3
        pop     {r3, pc}"""),
    function("leaf", """
        bx      lr"""),
    function("other", """
        bx      lr"""),
    function("moves_sp", """
        mov     sp, r0
        bx      lr"""),
])

# ARMv4T: Thumb's short forms, and ARM code's stmfd and mov lr, pc; bx.
V4T = ".syntax unified\n.text\n.thumb\n" + "".join([
    function("thumb_frame", """
        push    {r4, r5, r6, r7, lr}
        sub     sp, #16
        bl      arm_frame
        add     sp, #16
        pop     {r4, r5, r6, r7, pc}"""),
]) + ".arm\n" + "".join([
    function("arm_frame", """
        stmfd   sp!, {r4-r11, lr}
        sub     sp, sp, #8
        mov     lr, pc
        bx      r3
        add     sp, sp, #8
        ldmfd   sp!, {r4-r11, pc}"""),
])


class Image:
    """One assembled and linked fixture, and the tool's graph of it."""

    def __init__(self, folder, name, cpu, source, board):
        asm = os.path.join(folder, name + ".S")
        self.elf = os.path.join(folder, name + ".elf")
        with open(asm, "w") as f:
            f.write(source)
        subprocess.run([GCC, f"-mcpu={cpu}", "-nostdlib", "-Wl,-e,0", "-o", self.elf, asm],
                       check=True)
        # The tool reads the compiler's call graphs; these functions have none.
        ci = os.path.join(folder, name + "-ci")
        os.makedirs(ci, exist_ok=True)
        open(os.path.join(ci, "none.ci"), "w").close()
        self.graph = stackcheck.Graph(self.elf, ci, OBJDUMP, board)

    def func(self, name):
        found = self.graph.find("^" + name + "$")
        assert len(found) == 1, name
        return self.graph.funcs[found[0]]

    def callees(self, name):
        return {self.graph.funcs[a]["name"] for a in self.func(name)["callees"]}


@unittest.skipUnless(shutil.which(GCC) and shutil.which(OBJDUMP), "no arm-none-eabi toolchain")
class Measure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="stackcheck-test.")
        cls.m3 = Image(cls.folder, "thumb2", "cortex-m3", THUMB2, "lm3s6965")
        cls.v4t = Image(cls.folder, "v4t", "arm7tdmi", V4T, "versatilepb")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_frames_of_every_prologue_form(self):
        cases = [
            (self.m3, "wide_push", 9 * 4 + 264),
            (self.m3, "big_frame", 3 * 4 + 1044),
            (self.m3, "pre_decrement", 4 + 8),
            (self.m3, "double_registers", 2 * 8),
            (self.m3, "through_pointer", 8),
            (self.m3, "leaf", 0),
            (self.v4t, "thumb_frame", 5 * 4 + 16),
            (self.v4t, "arm_frame", 9 * 4 + 8),
        ]
        for image, name, frame in cases:
            with self.subTest(name):
                f = image.func(name)
                self.assertEqual((f["frame"], f["source"], f["dynamic"]), (frame, "objdump", False))

    def test_sp_from_a_register_is_reported(self):
        self.assertTrue(self.m3.func("moves_sp")["dynamic"])

    def test_calls_and_tail_calls_are_callees(self):
        self.assertEqual(self.m3.callees("wide_push"), {"leaf"})
        self.assertEqual(self.m3.callees("tail_calls"), {"leaf", "next", "other"})
        # Thumb to ARM through the linker's interworking veneer.
        self.assertEqual(self.v4t.callees("thumb_frame"), {"__arm_frame_from_thumb"})
        self.assertEqual(self.v4t.callees("__arm_frame_from_thumb"), {"arm_frame"})
        self.assertEqual(self.v4t.func("__arm_frame_from_thumb")["frame"], 0)

    def test_calls_through_a_register_are_indirect(self):
        self.assertEqual(self.m3.func("through_pointer")["indirect"], 1)
        self.assertEqual(self.v4t.func("arm_frame")["indirect"], 1)
        self.assertEqual(self.m3.func("wide_push")["indirect"], 0)

    def test_board_from_the_image_attributes(self):
        self.assertEqual(stackcheck.detect_board(self.m3.elf, OBJDUMP), "lm3s6965")
        self.assertEqual(stackcheck.detect_board(self.v4t.elf, OBJDUMP), "versatilepb")


if __name__ == "__main__":
    if not (shutil.which(GCC) and shutil.which(OBJDUMP)):
        print("skipped: no arm-none-eabi toolchain")
        sys.exit(77)
    unittest.main()
