#!/usr/bin/env python3
"""Writes the seed corpora of the tuner filter fuzz targets: one valid
request per file, in the input layout tuner_filter_fuzz.h describes."""
import os
import struct

GET, SET, BASIC, SETSUPPORT, GET_NODE, SET_NODE = 0, 1, 2, 3, 4, 5


def seed(what, which, set_index, ident, flags, node=0, extra=b"", data=b"", out=None):
    if out is None:
        out = len(data)
    head = bytes([what | which << 2, set_index, ident, flags, node, len(extra), out & 0xFF, out >> 8])
    return head + extra + data


def words(*values):
    return struct.pack("<%dI" % len(values), *[v & 0xFFFFFFFF for v in values])


def prop(set_index, ident, flags, struct_bytes, which=0, node=0):
    """A property whose request and data are the same KS structure (its
    bytes after the identifier)."""
    return seed(0, which, set_index, ident, flags, node, struct_bytes, b"\0" * 24 + struct_bytes)


def crossbar():
    return [
        prop(0, 0, GET, words(0, 0)),
        prop(0, 1, GET, words(1, 0, 0, 0) + b"\0" * 24),
        prop(0, 1, GET, words(2, 1, 0, 0) + b"\0" * 24),
        prop(0, 2, GET, words(0, 0, 0, 0)),
        prop(0, 2, GET, words(0xFFFFFFFF, 1, 0, 0)),
        prop(0, 3, GET, words(0, 1, 0, 0)),
        prop(0, 3, SET, words(4, 0, 0, 0)),
        prop(0, 3, SET, words(3, 1, 0, 0)),
        prop(0, 3, SET, words(0xFFFFFFFF, 1, 0, 0)),
        seed(0, 0, 0, 0, SETSUPPORT),
        seed(2, 0, 0, 0, GET),
    ]


def tuner():
    return [
        prop(0, 0, GET, words(0) + b"\0" * 76),
        prop(0, 1, GET, words(1, 0, 0, 0, 0, 0, 0, 0)),
        prop(0, 1, GET, words(2, 0, 0, 0, 0, 0, 0, 0)),
        prop(0, 2, SET, words(2, 0)),
        prop(0, 2, GET, words(0, 0)),
        prop(0, 3, SET, words(0x10, 0)),
        prop(0, 4, SET, words(211250000, 0, 1, 0, 0, 13, 1, 0)),
        prop(0, 4, SET, words(83250000, 0, 1, 0, 0, 6, 1, 0)),
        prop(0, 4, GET, words(0, 0, 0, 0, 0, 0, 0, 0)),
        prop(0, 5, SET, words(1, 0)),
        prop(0, 6, GET, words(0, 0, 0, 0)),
        seed(1, 0, 1, 0, 0),
        seed(1, 0, 1, 1, 0),
        seed(1, 0, 1, 2, 0),
        seed(1, 0, 1, 3, 1, data=b"\0" * 4),
        seed(2, 0, 0, 0, GET),
    ]


def tv_audio():
    return [
        prop(0, 0, GET, words(0) + b"\0" * 52),
        prop(0, 1, GET, words(0, 0)),
        prop(0, 1, SET, words(2, 0)),
        prop(0, 1, SET, words(0x202, 0)),
        prop(0, 2, GET, words(0, 0)),
        seed(2, 1, 0, 0, GET),
    ]


def bda():
    seeds = []
    for which in range(5):
        seeds += [
            seed(1, which, 0, 0, 0),
            seed(0, which, 1, 5, SET_NODE, 0, data=words(1000)),
            seed(0, which, 1, 0, SET_NODE, 0, data=words(474000)),
            seed(0, which, 1, 0, GET_NODE, 0, data=words(0)),
            seed(0, which, 3, 0, SET_NODE, 1, data=words(3)),
            seed(0, which, 3, 5, SET_NODE, 1, data=words(27500000)),
            seed(0, which, 3, 2, GET_NODE, 1, data=words(0)),
            seed(0, which, 2, 3, GET_NODE, 0, data=words(0)),
            seed(0, which, 2, 4, GET_NODE, 0, data=words(0)),
            seed(1, which, 0, 1, 0),
            seed(1, which, 0, 3, 1, data=words(0)),
        ]
    seeds += [
        seed(0, 4, 1, 1, SET_NODE, 0, data=words(2)),
        seed(0, 4, 1, 2, SET_NODE, 0, data=words(0xE0000000)),
        seed(0, 4, 4, 0, SET_NODE, 0, data=words(9750000)),
        seed(0, 4, 5, 3, SET_NODE, 0, data=words(2)),
        seed(0, 4, 5, 4, SET_NODE, 0, data=words(3, 0xE0, 0x10, 0x38)),
        seed(0, 4, 5, 5, GET_NODE, 0, data=words(*[0] * 10)),
        seed(0, 2, 6, 0, GET_NODE, 1),
        seed(0, 0, 8, 1, GET, out=256),
    ]
    return seeds


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, seeds in (("crossbar", crossbar()), ("analog_tuner", tuner()), ("tv_audio", tv_audio()),
                        ("bda_tuner", bda())):
        folder = os.path.join(here, name + "_corpus")
        os.makedirs(folder, exist_ok=True)
        for i, s in enumerate(seeds):
            with open(os.path.join(folder, "seed%02d" % i), "wb") as f:
                f.write(s)


if __name__ == "__main__":
    main()
