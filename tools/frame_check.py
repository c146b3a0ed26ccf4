#!/usr/bin/env python3
"""Checks a captured demo frame against where the light orbit puts the spot.

    tools/frame_check.py FRAME.png N

N is the presented-frame number (the orbit has advanced N times). The light
stands at (400 sin a, 0, 400 cos a); of the box's faces the camera sees +y, +x
(lower right of the picture) and -z (lower left). When the light faces +x or -z
the lit spot must be on that side and brighter than ambient grey (51); when it
faces +z or -x the visible faces show ambient only. Exit status 0 when the
frame agrees, 1 when not, 2 on a bad argument.
"""
import math
import struct
import sys
import zlib


def read_png(path):
    """Returns (width, height, rows of (r, g, b) tuples) for 8-bit RGB/RGBA PNGs."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    pos, idat, width, height, ctype = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
            if depth != 8 or ctype not in (2, 6):
                raise ValueError(f"{path}: only 8-bit RGB or RGBA PNGs are read")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    channels = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        filt = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if filt == 1:
                line[i] = (line[i] + a) & 255
            elif filt == 2:
                line[i] = (line[i] + b) & 255
            elif filt == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def orbit_angle(frames):
    """The light's angle after `frames` steps, accumulated as 32-bit floats."""
    f32 = lambda v: struct.unpack("f", struct.pack("f", v))[0]
    step, angle = f32(0.02), 0.0
    for _ in range(frames):
        angle = f32(angle + step)
    return angle


def main():
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    width, height, rows = read_png(sys.argv[1])
    frames = int(sys.argv[2])
    angle = orbit_angle(frames)
    x, z = 400 * math.sin(angle), 400 * math.cos(angle)
    # Brightest pixels on each side of the box's vertical centre line (x = 320).
    left = max((max(p) for row in rows[240:] for p in row[:320]), default=0)
    right = max((max(p) for row in rows[240:] for p in row[320:]), default=0)
    if abs(x) > abs(z):
        side = "+x" if x > 0 else "-x"
    else:
        side = "+z" if z > 0 else "-z"
    print(f"frame {frames}: angle {angle:.6f} rad, light at ({x:.1f}, 0, {z:.1f}) faces {side}; "
          f"brightest left {left}, right {right}")
    if side == "+x":
        ok = right > 100 and right > left
    elif side == "-z":
        ok = left > 100 and left > right
    else:
        ok = left <= 60 and right <= 60
    print("agrees with the orbit" if ok else "does NOT agree with the orbit")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
