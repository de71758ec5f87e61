#!/usr/bin/env python3
"""The radial falloff worked out apart from the program's code, for the
digests the tests pin (tests/pinned_pictures.hpp).

    falloff_oracle.py ppm FILE [WxH...]               a binary PPM (P6, maxval 255)
    falloff_oracle.py picture COLS ROWS SEED [WxH...] the tests' testPicture
    falloff_oracle.py grey COLS ROWS SEED [WxH...]    its third channel as grey,
                                                      loaded as three equal
                                                      channels

prints "COLSxROWS INPUT-SHA256 FILTERED-SHA256", each digest over the pixels'
bytes in blue, green, red order, row after row, without padding: what a
CV_8UC3 matrix holds; then, for each WxH asked, "WxH FITTED-SHA256": the
filtered picture scaled down to W x H by area averaging as the viewer's fold
states it (src/fold/area_fold.hpp), in Python's exact integers.

Standard library only, every step binary64 as the filter's contract states
(src/filter/radial_falloff.hpp): Python's float is binary64 and rounds each
operation to nearest; math.exp is the C library's exp, the one the program
links; round() of a float rounds halfway cases to even.
"""
import hashlib
import math
import sys


def read_ppm(path):
    """(cols, rows, BGR bytes) of a binary PPM."""
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            while data[at:at + 1] not in (b"\n", b""):
                at += 1
            continue
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    at += 1  # the one white-space character before the samples
    if fields[0] != b"P6" or int(fields[3]) != 255:
        sys.exit("only binary PPM with maxval 255: " + path)
    cols, rows = int(fields[1]), int(fields[2])
    rgb = data[at:at + 3 * cols * rows]
    if len(rgb) != 3 * cols * rows:
        sys.exit("cut short: " + path)
    bgr = bytearray(rgb)
    bgr[0::3], bgr[2::3] = rgb[2::3], rgb[0::3]
    return cols, rows, bgr


def test_picture(cols, rows, seed, grey):
    """tests/test_pictures.hpp's testPicture, as BGR bytes."""
    out = bytearray(3 * cols * rows)
    i = 0
    for y in range(rows):
        for x in range(cols):
            b, g, r = x * 255 // cols, y * 255 // rows, (x * 7 + y * 13 + seed * 50) % 256
            out[i:i + 3] = bytes((r, r, r)) if grey else bytes((b, g, r))
            i += 3
    return out


def offset(c, centre):
    # (c - centre) / centre, each converted to binary64 first; 0 on a
    # one-pixel axis, where centre is 0.
    return 0.0 if centre == 0 else float(c - centre) / float(centre)


def falloff(cols, rows, pixels):
    cx, cy = cols // 2, rows // 2
    squares = [offset(x, cx) * offset(x, cx) for x in range(cols)]
    out = bytearray(len(pixels))
    exp = math.exp
    for y in range(rows):
        dy = offset(y, cy)
        dy2 = dy * dy
        base = 3 * cols * y
        for x in range(cols):
            w = exp((squares[x] + dy2) * -3.0)
            i = base + 3 * x
            out[i] = round(pixels[i] * w)
            out[i + 1] = round(pixels[i + 1] * w)
            out[i + 2] = round(pixels[i + 2] * w)
    return out


def spans(source, shown):
    """For each shown index X, the source indices its area covers and their
    weights, in units of 1 / shown of a source pixel: the area is
    [X source, (X + 1) source) in those units, source pixel i is
    [i shown, (i + 1) shown)."""
    out = []
    for x in range(shown):
        start, end = x * source, (x + 1) * source
        first, last = start // shown, (end - 1) // shown
        weights = [min(end, (i + 1) * shown) - max(start, i * shown) for i in range(first, last + 1)]
        out.append((first, weights))
    return out


def fold(cols, rows, pixels, shown_cols, shown_rows):
    """The area-average fold: each byte the exact weighted mean over its area,
    floor((2 S + D) / (2 D)) with D = cols * rows."""
    across = spans(cols, shown_cols)
    down = spans(rows, shown_rows)
    # Across each source row first: for each shown column and channel, the
    # sum of wx * v over its columns (interior columns all weigh shown_cols).
    sums = []
    for y in range(rows):
        row = pixels[3 * cols * y:3 * cols * (y + 1)]
        channels = [row[c::3] for c in range(3)]
        out = [0] * (3 * shown_cols)
        for x, (first, weights) in enumerate(across):
            n = len(weights)
            for c in range(3):
                v = channels[c]
                if n == 1:
                    total = weights[0] * v[first]
                else:
                    total = weights[0] * v[first] + weights[-1] * v[first + n - 1]
                    if n > 2:
                        total += weights[1] * sum(v[first + 1:first + n - 1])
                out[3 * x + c] = total
        sums.append(out)
    d = cols * rows
    folded = bytearray(3 * shown_cols * shown_rows)
    for y, (first, weights) in enumerate(down):
        total = [0] * (3 * shown_cols)
        for k, w in enumerate(weights):
            src = sums[first + k]
            total = [t + w * s for t, s in zip(total, src)]
        folded[3 * shown_cols * y:3 * shown_cols * (y + 1)] = bytes((2 * t + d) // (2 * d) for t in total)
    return folded


def main(argv):
    sizes = []
    if len(argv) >= 3 and argv[1] == "ppm":
        cols, rows, pixels = read_ppm(argv[2])
        sizes = argv[3:]
    elif len(argv) >= 5 and argv[1] in ("picture", "grey"):
        cols, rows, seed = int(argv[2]), int(argv[3]), int(argv[4])
        pixels = test_picture(cols, rows, seed, argv[1] == "grey")
        sizes = argv[5:]
    else:
        sys.exit(__doc__)
    filtered = falloff(cols, rows, pixels)
    print("%dx%d %s %s" % (cols, rows, hashlib.sha256(pixels).hexdigest(), hashlib.sha256(filtered).hexdigest()))
    for size in sizes:
        w, h = (int(v) for v in size.split("x"))
        if not (1 <= w <= cols and 1 <= h <= rows):
            sys.exit("a fitted size is within the picture's: " + size)
        print("%dx%d %s" % (w, h, hashlib.sha256(fold(cols, rows, filtered, w, h)).hexdigest()), flush=True)


if __name__ == "__main__":
    main(sys.argv)
