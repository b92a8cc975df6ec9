"""Reads and writes the plain PNG files used by the digits example.

Only the Python standard library is used, so training and checking the sample
model needs nothing beyond torch, numpy and scikit-learn. Writing covers 8-bit
RGB; reading covers what common tools produce for small images: 8-bit, not
interlaced, gray, gray+alpha, RGB or RGBA. Alpha is dropped, not composited.
"""

import struct
import zlib

import numpy as np

_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# PNG colour type -> samples per pixel.
_CHANNELS = {0: 1, 2: 3, 4: 2, 6: 4}


def _chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))


def write_rgb(path, pixels):
    """Writes pixels, a uint8 array [H, W, 3] in RGB order, as a PNG file."""
    pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
    if pixels.ndim != 3 or pixels.shape[2] != 3:
        raise ValueError("expected [H, W, 3] pixels, got shape %s" % (pixels.shape,))
    height, width, _ = pixels.shape
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    # Every scanline uses filter type 0 (none); zlib does the compressing.
    raw = b"".join(b"\x00" + pixels[row].tobytes() for row in range(height))
    with open(path, "wb") as out:
        out.write(_SIGNATURE)
        out.write(_chunk(b"IHDR", header))
        out.write(_chunk(b"IDAT", zlib.compress(raw, 9)))
        out.write(_chunk(b"IEND", b""))


def _paeth(left, up, up_left):
    estimate = left + up - up_left
    d_left, d_up, d_up_left = abs(estimate - left), abs(estimate - up), abs(estimate - up_left)
    if d_left <= d_up and d_left <= d_up_left:
        return left
    return up if d_up <= d_up_left else up_left


def _unfilter(data, height, stride, bpp):
    rows = []
    previous = bytearray(stride)
    pos = 0
    for _ in range(height):
        if pos + 1 + stride > len(data):
            raise ValueError("PNG image data is truncated")
        kind = data[pos]
        line = bytearray(data[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        if kind == 0:  # no filter: the line is the pixels
            rows.append(bytes(line))
            previous = line
            continue
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up = previous[i]
            up_left = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + _paeth(left, up, up_left)) & 0xFF
            else:
                raise ValueError("unknown PNG filter type %d" % kind)
        rows.append(bytes(line))
        previous = line
    return b"".join(rows)


def read_rgb(path):
    """Returns the image in a PNG file as a uint8 array [H, W, 3], RGB order."""
    with open(path, "rb") as f:
        blob = f.read()
    if not blob.startswith(_SIGNATURE):
        raise ValueError("%s is not a PNG file" % path)
    pos = len(_SIGNATURE)
    header = None
    compressed = []
    while pos + 8 <= len(blob):
        length, kind = struct.unpack(">I4s", blob[pos:pos + 8])
        payload = blob[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", payload)
        elif kind == b"IDAT":
            compressed.append(payload)
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError("%s has no PNG header" % path)
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in _CHANNELS or interlace != 0:
        raise ValueError("%s: only 8-bit, non-interlaced gray/RGB(A) PNGs are read" % path)
    channels = _CHANNELS[colour]
    raw = _unfilter(zlib.decompress(b"".join(compressed)), height, width * channels, channels)
    pixels = np.frombuffer(raw, dtype=np.uint8).reshape(height, width, channels)
    if channels <= 2:  # gray, maybe with alpha
        return np.repeat(pixels[:, :, :1], 3, axis=2)
    return pixels[:, :, :3].copy()
