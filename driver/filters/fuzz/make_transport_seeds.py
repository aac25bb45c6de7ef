#!/usr/bin/env python3
"""Writes the seed corpus of the transport-stream capture fuzz target: valid
request series, in the input layout transport_capture_fuzz.h describes."""
import os
import struct

GET, SET, BASIC = 0, 1, 2
STOP, ACQUIRE, PAUSE, RUN = 0, 1, 2, 3
FRAME, SHORT, LARGE, SMALL, EMPTY, HUGE = range(6)


def guid(d1, d2, d3, d4):
    return struct.pack("<IHH", d1, d2, d3) + bytes(d4)


STREAM = guid(0xE436EB83, 0x524F, 0x11CE, [0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70])
BDA_TS = guid(0xF4AEB342, 0x0329, 0x4FDD, [0xA8, 0xFD, 0x4A, 0xFF, 0x49, 0x26, 0xC9, 0x78])
NONE = guid(0x0F6417D6, 0xC318, 0x11D0, [0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96])


def output_format():
    return struct.pack("<IIII", 64, 0, 131224, 0) + STREAM + BDA_TS + NONE


def prop(target, set_index, ident, flags, out, extra=b"", data=b""):
    return bytes([target, set_index, ident, flags, out & 0xFF, out >> 8, len(extra)]) + extra + bytes(
        [len(data)]) + data


def pin(pin_id=1, fmt=b""):
    return bytes([2, pin_id, len(fmt)]) + fmt


def state(s):
    return bytes([3, s])


def frame(kind=FRAME, offset=0):
    return bytes([4, kind, offset])


def tick(slots=1, ms=21):
    return bytes([5, slots - 1, ms])


def clock(on=1):
    return bytes([6, on])


def wait(ms):
    return bytes([7, ms])


SEEDS = [
    pin() + prop(0, 0, 3, GET, 24),
    pin() + prop(0, 0, 3, BASIC, 40),
    pin(1, output_format()) + clock() + state(RUN) + frame() * 4 + tick() * 3 + state(STOP),
    pin() + clock() + state(RUN) + frame() * 3 + tick() * 8 + frame() * 3 + tick() * 4,
    pin() + state(RUN) + frame() * 3 + tick(2) + tick(3) + state(PAUSE) + state(RUN) + frame() * 2 + tick(),
    pin() + clock() + state(PAUSE) + frame(SHORT) + frame(HUGE) + frame(LARGE, 7) + frame(EMPTY) + state(RUN)
    + frame(SMALL) + frame() * 3 + tick(4) + wait(50),
    pin() + state(ACQUIRE) + state(PAUSE) + state(ACQUIRE) + state(STOP) + state(4),
    pin(0) + state(RUN) + prop(1, 0, 0, GET, 4, struct.pack("<II", 0, 0)),
    prop(1, 0, 1, GET, 4, struct.pack("<II", 1, 0)) + prop(1, 1, 0, GET, 64),
    pin() + clock() + state(RUN) + frame() * 8 + tick(1, 5) * 6 + clock(0) + state(STOP) + state(RUN)
    + frame() * 3 + tick(),
]


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "transport_capture_corpus")
    os.makedirs(folder, exist_ok=True)
    for i, s in enumerate(SEEDS):
        with open(os.path.join(folder, "seed%02d" % i), "wb") as f:
            f.write(s)


if __name__ == "__main__":
    main()
