#!/usr/bin/env python3
"""Writes assets/NormalBox.mqo: the demo's box.

A cube of side 200 centred at the origin, each face its own 9 x 9 grid of
vertices split into 8 x 8 quads (so per-vertex lighting can show the spot),
flat shading, one white material. Metasequoia's frame is right-handed and a
face lists its corners clockwise seen from the front, so that
(v0 - v1) x (v2 - v1) points out of the cube; the script checks that.

Usage: tools/make_normal_box.py > assets/NormalBox.mqo
"""
import sys

HALF = 100.0
CELLS = 8


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


# Each face: outward normal N and in-plane axes U, V with U x V = N.
FACES = [
    ((1, 0, 0), (0, 0, -1), (0, 1, 0)),   # +x
    ((-1, 0, 0), (0, 0, 1), (0, 1, 0)),   # -x
    ((0, 1, 0), (1, 0, 0), (0, 0, -1)),   # +y
    ((0, -1, 0), (1, 0, 0), (0, 0, 1)),   # -y
    ((0, 0, 1), (1, 0, 0), (0, 1, 0)),    # +z
    ((0, 0, -1), (-1, 0, 0), (0, 1, 0)),  # -z
]


def main():
    vertices = []
    faces = []
    for n, u, v in FACES:
        assert cross(u, v) == n
        base = len(vertices)
        for j in range(CELLS + 1):
            for i in range(CELLS + 1):
                s = -HALF + 2 * HALF * i / CELLS
                t = -HALF + 2 * HALF * j / CELLS
                vertices.append(tuple(HALF * n[k] + s * u[k] + t * v[k] for k in range(3)))

        def index(i, j):
            return base + j * (CELLS + 1) + i

        for j in range(CELLS):
            for i in range(CELLS):
                # p00, p01, p11, p10: clockwise seen from outside.
                corners = [index(i, j), index(i, j + 1), index(i + 1, j + 1), index(i + 1, j)]
                p = [vertices[c] for c in corners]
                assert dot(cross(sub(p[0], p[1]), sub(p[2], p[1])), n) > 0
                # UV: top-left origin, v downward; the face's +V axis is "up".
                uv = []
                for c in ((i, j), (i, j + 1), (i + 1, j + 1), (i + 1, j)):
                    uv += [c[0] / CELLS, 1.0 - c[1] / CELLS]
                faces.append((corners, uv))

    out = sys.stdout
    out.write("Metasequoia Document\r\nFormat Text Ver 1.0\r\n\r\n")
    out.write("Scene {\r\n\tpos 0.0000 0.0000 1500.0000\r\n\tlookat 0.0000 0.0000 0.0000\r\n"
              "\thead -0.5236\r\n\tpich 0.5236\r\n\tortho 0\r\n\tzoom2 5.0000\r\n"
              "\tamb 0.250 0.250 0.250\r\n}\r\n")
    out.write("Material 1 {\r\n\t\"white\" shader(3) col(1.000 1.000 1.000 1.000) dif(0.700) amb(1.000) "
              "emi(0.000) spc(0.500) power(30.00)\r\n}\r\n")
    out.write("Object \"box\" {\r\n\tdepth 0\r\n\tfolding 0\r\n\tscale 1.000000 1.000000 1.000000\r\n"
              "\trotation 0.000000 0.000000 0.000000\r\n\ttranslation 0.000000 0.000000 0.000000\r\n"
              "\tvisible 15\r\n\tlocking 0\r\n\tshading 0\r\n\tfacet 59.5\r\n"
              "\tcolor 0.898 0.498 0.698\r\n\tcolor_type 0\r\n")
    out.write("\tvertex %d {\r\n" % len(vertices))
    for p in vertices:
        out.write("\t\t%.4f %.4f %.4f\r\n" % p)
    out.write("\t}\r\n")
    out.write("\tface %d {\r\n" % len(faces))
    for corners, uv in faces:
        out.write("\t\t4 V(%s) M(0) UV(%s)\r\n" % (" ".join(str(c) for c in corners),
                                                   " ".join("%.5f" % x for x in uv)))
    out.write("\t}\r\n}\r\nEof\r\n")


if __name__ == "__main__":
    main()
