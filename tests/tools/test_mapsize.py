#!/usr/bin/env python3
"""bench/board/mapsize.py's flash and RAM by part, on a small image linked
with each board's linker script: on the lm3s6965 code and constants in
flash, .data in SRAM with its initial values in flash, .bss in SRAM only;
on versatilepb everything in RAM. Exit status 77 (skipped) without the
cross toolchain."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "board"))
import mapsize  # noqa: E402

GCC = "arm-none-eabi-gcc"

# What the scripts need of an image: its entry, the vectors' section; data
# of every kind, in sizes that tell the columns apart.
SOURCE = """
int counter[3] = {1, 2, 3};                     /* .data: 12 */
int zeros[25];                                  /* .bss: 100 */
const char text[40] = "constants";              /* .rodata: 40 */
__attribute__((section(".vectors"))) const void* vectors[2] = {0, 0};
int touch(int i) { return counter[i] + zeros[i] + text[i]; }
void torva_reset(void) { for (;;) touch(1); }
void _start(void) { torva_reset(); }
"""


def link(folder, board):
    source = os.path.join(folder, "image.c")
    with open(source, "w") as f:
        f.write(SOURCE)
    cpu = "-mcpu=cortex-m3" if board == "lm3s6965" else "-mcpu=arm7tdmi"
    obj = os.path.join(folder, board + "-image.o")  # the map names the part by its object
    image = os.path.join(folder, board + ".elf")
    map_file = os.path.join(folder, board + ".map")
    subprocess.run([GCC, cpu, "-mthumb", "-Os", "-ffunction-sections", "-fdata-sections",
                    "-c", "-o", obj, source], check=True)
    subprocess.run([GCC, cpu, "-mthumb", "-nostdlib",
                    "-T", os.path.join(ROOT, "platform", "board", board, "board.ld"),
                    f"-Wl,-Map={map_file}", "-o", image, obj], check=True)
    return map_file


@unittest.skipUnless(shutil.which(GCC), "no arm-none-eabi toolchain")
class FlashAndRam(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="mapsize-test.")
        cls.maps = {board: link(cls.folder, board) for board in ("lm3s6965", "versatilepb")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def part(self, board):
        return mapsize.parse(self.maps[board], [("image", ["-image.o"])])["image"]

    def test_each_board_places_the_columns(self):
        for board, in_flash, in_ram in (("lm3s6965", (".text", ".rodata", ".data"), (".data", ".bss")),
                                        ("versatilepb", (), (".text", ".rodata", ".data", ".bss"))):
            with self.subTest(board):
                p = self.part(board)
                self.assertEqual((p[".rodata"], p[".data"], p[".bss"]), (40, 12, 100))
                self.assertEqual(p["flash"], sum(p[c] for c in in_flash))
                self.assertEqual(p["ram"], sum(p[c] for c in in_ram))

    def test_the_lm3s6965_map_has_flash_and_sram(self):
        table = mapsize.ram_map(self.maps["lm3s6965"])
        rows = [line.split(" | ") for line in table.splitlines()[2:]]
        self.assertEqual([r[2].split(":")[0] for r in rows],
                         ["flash"] * 3 + ["SRAM"] * 3)
        self.assertTrue(rows[0][0].endswith("0x00000000"))
        # The 12 bytes of .data and the script's alignment after them.
        loaded = int(re.search(r"\.data's initial values \((\d+) bytes\)", rows[1][2]).group(1))
        self.assertTrue(12 <= loaded < 12 + 8, loaded)
        self.assertTrue(rows[3][0].endswith("0x20000000"))
        self.assertTrue(rows[-1][1].startswith("0x20010000"))


if __name__ == "__main__":
    if not shutil.which(GCC):
        print("skipped: no arm-none-eabi toolchain")
        sys.exit(77)
    unittest.main()
