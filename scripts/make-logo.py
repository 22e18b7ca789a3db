#!/usr/bin/env python3
"""Draws the maker's logo, resources/BrenwickLogo.png: the word BRENWICK in a
geometric block face, white on transparent, 600 x 87 RGBA. The editor uses
only its alpha channel as a mask. Standard library only."""
import struct
import sys
import zlib

W, H = 600, 87
GLYPHS = {
    "B": ["1111.", "1...1", "1...1", "1111.", "1...1", "1...1", "1111."],
    "R": ["1111.", "1...1", "1...1", "1111.", "1.1..", "1..1.", "1...1"],
    "E": ["11111", "1....", "1....", "1111.", "1....", "1....", "11111"],
    "N": ["1...1", "11..1", "1.1.1", "1.1.1", "1..11", "1...1", "1...1"],
    "W": ["1...1", "1...1", "1...1", "1.1.1", "1.1.1", "11.11", "1...1"],
    "I": ["11111", "..1..", "..1..", "..1..", "..1..", "..1..", "11111"],
    "C": [".1111", "1....", "1....", "1....", "1....", "1....", ".1111"],
    "K": ["1...1", "1..1.", "1.1..", "11...", "1.1..", "1..1.", "1...1"],
}


def render(word):
    cell = 11          # pixels per grid cell
    gap = 1            # empty cells between letters
    cols = len(word) * 5 + (len(word) - 1) * gap
    x0 = (W - cols * cell) // 2
    y0 = (H - 7 * cell) // 2
    alpha = [[0] * W for _ in range(H)]
    for li, ch in enumerate(word):
        for r, row in enumerate(GLYPHS[ch]):
            for c, bit in enumerate(row):
                if bit != "1":
                    continue
                gx = x0 + (li * (5 + gap) + c) * cell
                gy = y0 + r * cell
                for y in range(gy + 1, gy + cell - 1):
                    for x in range(gx + 1, gx + cell - 1):
                        alpha[y][x] = 255
                # soften the block edges by half-covering the border pixels
                for y in range(gy, gy + cell):
                    for x in (gx, gx + cell - 1):
                        alpha[y][x] = max(alpha[y][x], 128)
                for x in range(gx, gx + cell):
                    for y in (gy, gy + cell - 1):
                        alpha[y][x] = max(alpha[y][x], 128)
    return alpha


def png(alpha):
    raw = bytearray()
    for row in alpha:
        raw.append(0)
        for a in row:
            raw += bytes((255, 255, 255, a))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "resources/BrenwickLogo.png"
    with open(out, "wb") as f:
        f.write(png(render("BRENWICK")))
