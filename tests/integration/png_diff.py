#!/usr/bin/python3
"""Compares two PNG screenshots of the same size pixel by pixel.

png_diff.py A B prints "COUNT X0 Y0 X1 Y1": how many pixels differ and the
bounding box of those pixels (inclusive; "0 -1 -1 -1 -1" when none differ).
png_diff.py --at X Y A prints the colour of one pixel as "rrggbb". Reads 8-bit
RGB and RGBA images without interlacing, which is what weston's
screenshooter writes; anything else is an error. Only the standard library.
"""
import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (2, 6) or interlace != 0:
        sys.exit(f"{path}: unsupported PNG (depth {depth}, color type {color}, interlace {interlace})")
    bpp = 3 if color == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    # Compare colours only: the alpha channel of a screenshot says nothing.
    return width, height, [[row[x * bpp:x * bpp + 3] for x in range(width)] for row in rows]


def main():
    if sys.argv[1] == "--at":
        x, y = int(sys.argv[2]), int(sys.argv[3])
        _, _, image = read_png(sys.argv[4])
        print(image[y][x].hex())
        return
    w1, h1, a = read_png(sys.argv[1])
    w2, h2, b = read_png(sys.argv[2])
    if (w1, h1) != (w2, h2):
        sys.exit(f"sizes differ: {w1}x{h1} and {w2}x{h2}")
    count, box = 0, [w1, h1, -1, -1]
    for y in range(h1):
        ra, rb = a[y], b[y]
        for x in range(w1):
            if ra[x] != rb[x]:
                count += 1
                box = [min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)]
    if count == 0:
        box = [-1, -1, -1, -1]
    print(count, *box)


main()
