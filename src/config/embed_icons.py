#!/usr/bin/env python3
"""Decodes the icon PNGs into 8-bit RGBA and writes them as C++ arrays.

usage: embed_icons.py OUT.cpp WINDOW.png TRAY.png
"""
import struct
import sys
import zlib


def decode_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour not in (2, 6) or interlace:
        sys.exit(f"{path}: only 8-bit RGB/RGBA non-interlaced PNGs are supported")
    bpp = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    pixels = b"".join(rows)
    if bpp == 3:
        pixels = b"".join(pixels[i:i + 3] + b"\xff" for i in range(0, len(pixels), 3))
    return width, height, pixels


def array(name, pixels):
    hexes = ",".join(str(b) for b in pixels)
    return f"const uint8_t {name}[{len(pixels)}] = {{{hexes}}};\n"


def main():
    out, window_png, tray_png = sys.argv[1:4]
    w = decode_png(window_png)
    t = decode_png(tray_png)
    if w[:2] != (32, 32) or t[:2] != (512, 512):
        sys.exit("icon sizes must be 32x32 and 512x512")
    with open(out, "w") as f:
        f.write('#include "config/icons.hpp"\n\nnamespace murvex::config {\nnamespace {\n')
        f.write(array("kWindow", w[2]))
        f.write(array("kTray", t[2]))
        f.write("}  // namespace\n")
        f.write("std::span<const uint8_t> window_icon_rgba() { return kWindow; }\n")
        f.write("std::span<const uint8_t> tray_icon_rgba() { return kTray; }\n")
        f.write("}  // namespace murvex::config\n")


if __name__ == "__main__":
    main()
