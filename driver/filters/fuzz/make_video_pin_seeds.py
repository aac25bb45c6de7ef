#!/usr/bin/env python3
"""Writes the seed corpus of the video pin fuzz target: a session of valid
steps, one per file, in the input layout video_pin_fuzz.h describes."""
import os
import struct


def guid(d1, d2, d3, d4):
    return struct.pack("<IHH", d1, d2, d3) + bytes(d4)


VIDEO = guid(0x73646976, 0x0000, 0x0010, [0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
YUY2 = guid(0x32595559, 0x0000, 0x0010, [0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
VIDEOINFO = guid(0x05589F80, 0xC356, 0x11CE, [0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A])
FOURCC_YUY2 = 0x32595559


def dataformat(size, sample):
    return struct.pack("<4I", size, 0, sample, 0) + VIDEO + YUY2 + VIDEOINFO


def caps():
    c = VIDEOINFO + struct.pack("<I", 0x40011)
    c += struct.pack("<10i", 768, 576, 160, 120, 768, 576, 1, 1, 1, 1)
    c += struct.pack("<4i", 160, 120, 768, 576)
    c += struct.pack("<2i", 1, 1) + struct.pack("<4i", 0, 0, 0, 0) + b"\0" * 4
    c += struct.pack("<qqii", 333667, 400000, 36864000, 212336640)
    assert len(c) == 128
    return c


def header(width, height, frame_time):
    image = width * 2 * abs(height)
    h = struct.pack("<8i", 0, 0, width, height, 0, 0, width, height)
    h += struct.pack("<IIq", 0, 0, frame_time)
    h += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 16, FOURCC_YUY2, image, 0, 0, 0, 0)
    assert len(h) == 88
    return h


def caller_range(width, height, frame_time):
    return dataformat(296, 737281) + struct.pack("<4I", 1, 1, 0, 0) + caps() + header(width, height, frame_time)


def video_format(width, height, frame_time=400000):
    return dataformat(152, width * 2 * abs(height)) + header(width, height, frame_time)


def step(what, b1=0, extent=0, b6=0, rest=b""):
    return bytes([what, b1]) + struct.pack("<I", extent) + bytes([b6, 0]) + rest


def seeds():
    frame = 720 * 2 * 576
    return [
        step(0, 0, 0, 76, caller_range(720, 288, 200000)),
        step(0, 2, 0, 76, caller_range(720, 240, 166833)),
        step(0, 1, 0, 0, caller_range(720, 480, 333667)),
        step(1, 0, 0, 0, video_format(720, 576)),
        step(3, 3),
        step(4, 4, frame, 3),
        step(4, 0, frame, 0),
        step(4, 2, frame, 4),
        step(4, 0, frame, 2),
        step(4, 1, frame - 2, 1),
        step(2, 0, 0, 0, video_format(720, 288)),
        step(4, 0, 720 * 2 * 288, 3),
        step(3, 0),
        step(1, 0, 0, 0, video_format(640, -480, 333667)),
        step(3, 2),
        step(4, 0, 1025 * 4096, 1),
        step(5),
    ]


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "video_pin_corpus")
    os.makedirs(folder, exist_ok=True)
    for i, s in enumerate(seeds()):
        with open(os.path.join(folder, "seed%02d" % i), "wb") as out:
            out.write(s)


if __name__ == "__main__":
    main()
