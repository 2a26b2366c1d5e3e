#!/usr/bin/env python3
"""Draws the start page banner and writes it as the two built-in GIF images.

The banner is 239 x 57 pixels: a deep blue bar with "TORVA" in white and an
orange stripe that sweeps up into a tail at the right. It is cut at x = 168
into enlogo.gif (the lettering) and entail.gif (the tail), which the start
page shows side by side.

Both files have a fixed layout the firmware's table was laid out for: a
256-colour global table (0 black, 1 grey 192,192,192), colour 1 transparent
through one graphic control extension, one full-size image with LZW minimum
code size 8, the GIF trailer at a fixed offset and a fixed number of zero
bytes after it. The LZW stream is padded with extra clear codes (and, for the
last byte, one shorter data sub-block) so the trailer lands exactly there.

Usage: make_banner.py [--png PREVIEW.png] [OUTPUT_DIR]   (default: content/)
Every run decodes what it wrote and checks it against the drawing.
"""

import math
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 239, 57
SPLIT = 168
SUPERSAMPLE = 4

# name, x range, trailer offset, bytes after the trailer
IMAGES = [
    ("enlogo.gif", 0, SPLIT, 2067, 750),
    ("entail.gif", SPLIT, WIDTH, 1256, 233),
]

BLACK = (0, 0, 0)
GREY = (192, 192, 192)
WHITE = (255, 255, 255)
BLUE = (22, 58, 112)
BLUE_LIGHT = (44, 92, 160)
ORANGE = (240, 138, 30)
TRANSPARENT = 1


# --- drawing --------------------------------------------------------------

def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


TOP, BOTTOM = 13.0, 37.0          # cap height of the lettering
STROKE = 2.7                      # half the stroke width


def letter_strokes():
    """Segments of "TORVA" and the rings and bowls, in banner pixels."""
    segments, rings, bowls = [], [], []
    x = 27.0
    # T
    segments += [(x, TOP, x + 19, TOP), (x + 9.5, TOP, x + 9.5, BOTTOM)]
    x += 19 + 9
    # O
    rings.append((x + 11, (TOP + BOTTOM) / 2, 11.0, 12.0))
    x += 22 + 9
    # R
    mid = TOP + 12.5
    segments += [(x, TOP, x, BOTTOM), (x, TOP, x + 9, TOP), (x, mid, x + 9, mid),
                 (x + 8, mid, x + 17, BOTTOM)]
    bowls.append((x + 9, (TOP + mid) / 2, (mid - TOP) / 2))
    x += 17 + 9
    # V
    segments += [(x, TOP, x + 10.5, BOTTOM), (x + 10.5, BOTTOM, x + 21, TOP)]
    x += 21 + 9
    # A
    segments += [(x, BOTTOM, x + 10.5, TOP), (x + 10.5, TOP, x + 21, BOTTOM),
                 (x + 5.5, TOP + 15, x + 15.5, TOP + 15)]
    return segments, rings, bowls


SEGMENTS, RINGS, BOWLS = letter_strokes()


def in_letters(px, py):
    for s in SEGMENTS:
        if segment_distance(px, py, *s) <= STROKE:
            return True
    for cx, cy, a, b in RINGS:
        r = math.hypot((px - cx) / a, (py - cy) / b)
        if abs(r - 1.0) * min(a, b) <= STROKE:
            return True
    for cx, cy, radius in BOWLS:
        if px >= cx and abs(math.hypot(px - cx, py - cy) - radius) <= STROKE:
            return True
    return False


BAR_TOP, BAR_BOTTOM = 5.0, 51.0
CAP_X = 5.0 + (BAR_BOTTOM - BAR_TOP) / 2
TAIL_START, TAIL_END = 176.0, 236.0


def smooth(t):
    t = max(0.0, min(1.0, t))
    return t * t * (3 - 2 * t)


def bar_edges(px):
    """Top and bottom of the bar at column px (None outside it)."""
    if px > TAIL_END:
        return None
    top, bottom = BAR_TOP, BAR_BOTTOM
    if px > TAIL_START:
        # The tail narrows towards a point low on the right.
        t = smooth((px - TAIL_START) / (TAIL_END - TAIL_START))
        top = BAR_TOP + t * (44.0 - BAR_TOP)
        bottom = BAR_BOTTOM - t * (BAR_BOTTOM - 47.0)
    return top, bottom


def in_bar(px, py):
    if px < CAP_X:
        radius = (BAR_BOTTOM - BAR_TOP) / 2
        return math.hypot(px - CAP_X, py - (BAR_TOP + radius)) <= radius
    edges = bar_edges(px)
    return edges is not None and edges[0] <= py <= edges[1]


def stripe_centre(px):
    """The orange stripe: level under the lettering, sweeping up at the end."""
    if px < 150:
        return 44.0
    t = (px - 150) / (WIDTH - 2 - 150)
    return 44.0 - 38.0 * t ** 2.2


def in_stripe(px, py):
    if px < 12 or px > WIDTH - 2:
        return False
    half = 2.2 if px < 150 else 2.2 * (1 - 0.75 * ((px - 150) / (WIDTH - 2 - 150)))
    return abs(py - stripe_centre(px)) <= half


def sample(px, py):
    """Colour of one point of the banner, or None where it is transparent."""
    if in_stripe(px, py):
        return ORANGE
    if not in_bar(px, py):
        return None
    if in_letters(px, py):
        return WHITE
    return BLUE_LIGHT if py < 17 else BLUE


def blend(colours):
    n = len(colours)
    return tuple(round(sum(c[i] for c in colours) / n) for i in range(3))


def draw():
    """The banner as rows of RGB triples, None for transparent pixels."""
    rows = []
    step = 1.0 / SUPERSAMPLE
    for y in range(HEIGHT):
        row = []
        for x in range(WIDTH):
            hits = []
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    c = sample(x + (sx + 0.5) * step, y + (sy + 0.5) * step)
                    if c is not None:
                        hits.append(c)
            if len(hits) * 2 < SUPERSAMPLE * SUPERSAMPLE:
                row.append(None)
            else:
                # Edge pixels are blended towards the white page behind them.
                fill = hits + [WHITE] * (SUPERSAMPLE * SUPERSAMPLE - len(hits))
                row.append(blend(fill))
        rows.append(row)
    return rows


# --- palette --------------------------------------------------------------

def ramp(a, b, steps):
    return [tuple(round(a[i] + (b[i] - a[i]) * k / (steps - 1)) for i in range(3))
            for k in range(steps)]


def make_palette():
    colours = [BLACK, GREY]
    for a, b in [(BLUE, WHITE), (BLUE_LIGHT, WHITE), (BLUE, ORANGE),
                 (BLUE_LIGHT, ORANGE), (ORANGE, WHITE), (BLUE, BLUE_LIGHT)]:
        for c in ramp(a, b, 6):
            if c not in colours:
                colours.append(c)
    assert len(colours) < 255
    colours += [BLACK] * (255 - len(colours))
    colours.append(WHITE)  # 255, the background colour index
    return colours


def quantise(rows, palette):
    usable = list(range(2, len(palette)))
    cache = {}

    def nearest(c):
        if c not in cache:
            cache[c] = min(usable, key=lambda i: sum((c[k] - palette[i][k]) ** 2 for k in range(3)))
        return cache[c]

    return [[TRANSPARENT if c is None else nearest(c) for c in row] for row in rows]


# --- LZW ------------------------------------------------------------------

class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.bits = 0

    def write(self, code, width):
        self.acc |= code << self.bits
        self.bits += width
        while self.bits >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.bits -= 8

    def bit_length(self):
        return len(self.out) * 8 + self.bits

    def finish(self):
        if self.bits:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def lzw_encode(indices, min_size, extra_clears=0):
    """GIF LZW. The code width follows the decoder's table exactly."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    w = BitWriter()
    width = min_size + 1
    table = {}
    next_code = end + 1     # the encoder's next entry
    decoder_avail = end + 1  # the entry the decoder adds after the next code
    first = True

    def emit(code):
        nonlocal width, decoder_avail, first
        w.write(code, width)
        if not first and decoder_avail < 4096:
            decoder_avail += 1
            if decoder_avail == (1 << width) and width < 12:
                width += 1
        first = False

    def reset():
        nonlocal width, table, next_code, decoder_avail, first
        width, table, next_code, decoder_avail, first = min_size + 1, {}, end + 1, end + 1, True

    for _ in range(1 + extra_clears):
        w.write(clear, width)
    prefix = indices[0]
    for c in indices[1:]:
        key = (prefix, c)
        if key in table:
            prefix = table[key]
            continue
        emit(prefix)
        if next_code < 4096:
            table[key] = next_code
            next_code += 1
        else:
            w.write(clear, width)
            reset()
        prefix = c
    emit(prefix)
    w.write(end, width)
    return w.finish()


def lzw_decode(data, min_size):
    clear, end = 1 << min_size, (1 << min_size) + 1
    pos = 0
    width = min_size + 1

    def read():
        nonlocal pos
        code = 0
        for i in range(width):
            byte, bit = divmod(pos + i, 8)
            if byte >= len(data):
                raise ValueError("LZW data ends without an end code")
            code |= ((data[byte] >> bit) & 1) << i
        pos += width
        return code

    table = [bytes([i]) for i in range(clear)] + [b"", b""]
    prev = None
    out = bytearray()
    while True:
        code = read()
        if code == clear:
            width, prev = min_size + 1, None
            del table[end + 1:]
            continue
        if code == end:
            return bytes(out)
        if prev is None:
            entry = table[code]
        elif code < len(table):
            entry = table[code]
            added = table[prev] + entry[:1]
        elif code == len(table):
            entry = added = table[prev] + table[prev][:1]
        else:
            raise ValueError("LZW code %d beyond the table" % code)
        out += entry
        if prev is not None and len(table) < 4096:
            table.append(added)
            if len(table) == (1 << width) and width < 12:
                width += 1
        prev = code


# --- GIF ------------------------------------------------------------------

MIN_CODE_SIZE = 8
LZW_START = 6 + 7 + 256 * 3 + 8 + 10 + 1  # offset of the first data sub-block


def gif_head(width, height, palette):
    head = b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 255, 0)
    head += b"".join(bytes(c) for c in palette)
    # Graphic control: transparency on, no disposal, delay 0, colour 1.
    head += bytes([0x21, 0xF9, 4, 0x01, 0, 0, TRANSPARENT, 0])
    head += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    head += bytes([MIN_CODE_SIZE])
    assert len(head) == LZW_START
    return head


def sub_blocks(data, count):
    """`data` in `count` sub-blocks of at most 255 bytes, then the terminator."""
    sizes = [255] * (len(data) // 255)
    if len(data) % 255:
        sizes.append(len(data) % 255)
    while len(sizes) < count:  # one more block: split the longest in two
        i = max(range(len(sizes)), key=lambda k: sizes[k])
        sizes[i:i + 1] = [sizes[i] - sizes[i] // 2, sizes[i] // 2]
    out, at = bytearray(), 0
    for size in sizes:
        out.append(size)
        out += data[at:at + size]
        at += size
    return bytes(out) + b"\x00"


def fit_lzw(indices, room):
    """LZW data and sub-block count that fill exactly `room` bytes.

    Extra clear codes after the first one cost 9 bits each and change
    nothing else; the fullest fit keeps the sub-blocks at 255 bytes but for
    the last one or two."""
    def blocks_for(size):
        return -(-size // 255)

    most = room
    while most + blocks_for(most) > room:
        most -= 1
    plain = len(lzw_encode(indices, MIN_CODE_SIZE))
    if plain > most:
        raise SystemExit("the drawing does not fit: %d LZW bytes for %d bytes of room"
                         % (plain, most))
    best = None
    clears = max(0, (most - plain) * 8 // 9 - 2)
    while True:
        data = lzw_encode(indices, MIN_CODE_SIZE, clears)
        if len(data) > most:
            break
        count = room - len(data)
        if blocks_for(len(data)) <= count <= len(data):
            best = (data, count)
        clears += 1
    assert best is not None
    return best


def make_gif(pixels, width, height, palette, trailer_at, after):
    head = gif_head(width, height, palette)
    flat = [i for row in pixels for i in row]
    room = trailer_at - len(head) - 1  # the sub-blocks and their terminator
    data, count = fit_lzw(flat, room)
    body = sub_blocks(data, count)
    gif = head + body + b"\x3B" + bytes(after)
    assert gif.index(b"\x3B", len(head) + len(body)) == trailer_at
    return gif


# --- self-check -----------------------------------------------------------

def check_gif(gif, width, height, palette, pixels, trailer_at, after):
    assert gif[:6] == b"GIF89a"
    w, h, packed, background, aspect = struct.unpack("<HHBBB", gif[6:13])
    assert (w, h) == (width, height)
    assert packed == 0xF7 and background == 255 and aspect == 0
    table = [tuple(gif[13 + 3 * i:16 + 3 * i]) for i in range(256)]
    assert table[0] == BLACK and table[1] == GREY and table == palette
    at = 13 + 768
    assert gif[at:at + 8] == bytes([0x21, 0xF9, 4, 1, 0, 0, 1, 0])
    at += 8
    assert gif[at] == 0x2C
    assert struct.unpack("<HHHHB", gif[at + 1:at + 10]) == (0, 0, width, height, 0)
    at += 10
    assert gif[at] == MIN_CODE_SIZE
    at += 1
    data = bytearray()
    while gif[at]:
        data += gif[at + 1:at + 1 + gif[at]]
        at += 1 + gif[at]
    at += 1
    assert at == trailer_at and gif[at] == 0x3B
    assert len(gif) - at - 1 == after
    decoded = lzw_decode(bytes(data), MIN_CODE_SIZE)
    assert list(decoded) == [i for row in pixels for i in row], "decoded pixels differ"


def self_test_lzw():
    import random
    rng = random.Random(7)
    for n, colours in [(1, 2), (5000, 2), (20000, 256), (3000, 4)]:
        indices = [rng.randrange(colours) for _ in range(n)]
        for clears in (0, 3):
            assert list(lzw_decode(lzw_encode(indices, 8, clears), 8)) == indices


# --- preview --------------------------------------------------------------

def write_png(path, rows):
    """An RGB PNG of palette-index rows (transparent shown on white)."""
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for rgb in row:
            raw += bytes(rgb)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main(argv):
    preview = None
    if len(argv) >= 2 and argv[0] == "--png":
        preview, argv = argv[1], argv[2:]
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = argv[0] if argv else os.path.join(here, "..", "..", "content")

    self_test_lzw()
    palette = make_palette()
    pixels = quantise(draw(), palette)
    for name, x0, x1, trailer_at, after in IMAGES:
        part = [row[x0:x1] for row in pixels]
        gif = make_gif(part, x1 - x0, HEIGHT, palette, trailer_at, after)
        check_gif(gif, x1 - x0, HEIGHT, palette, part, trailer_at, after)
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(gif)
        print("%s: %d bytes, trailer at %d" % (name, len(gif), trailer_at))
    if preview:
        scale = 3
        shown = [[WHITE if i == TRANSPARENT else palette[i] for i in row for _ in range(scale)]
                 for row in pixels for _ in range(scale)]
        write_png(preview, shown)


if __name__ == "__main__":
    main(sys.argv[1:])
