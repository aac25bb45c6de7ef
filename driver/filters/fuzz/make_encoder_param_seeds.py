#!/usr/bin/env python3
"""Writes the seed corpus of the encoder parameter fuzz target: one valid
request per file, in the input layout encoder_param_fuzz.h describes."""
import os
import struct

PS, TS, AES, VES = 0, 1, 2, 3
# Set indices, in the harness's order.
(BITRATE, PEAK, MODE, AUDIO_ENC, VIDEO_ENC, SETALLDEFAULTS, ALLSETTINGS, CHANGELIST,
 PICTURE, AUDIO_RATE, PREFILTER, SWITCH, ANCHOR, GOP, CAPS, PIN, NULL) = range(17)
GET, SET, BASIC, DEFAULT, BOTH, SETSUPPORT = range(6)


def seed(which, set_index, flags, data=b"", out=None, behaviour=0, reopen=False):
    if out is None:
        out = len(data)
    head = bytes([which | (4 if reopen else 0), set_index, 0, flags, behaviour, 0, out & 0xFF, out >> 8])
    return head + data


def u32(*values):
    return struct.pack("<%dI" % len(values), *values)


def seeds():
    out = []
    for which in (PS, VES):
        out += [
            seed(which, BITRATE, GET, out=4),
            seed(which, BITRATE, SET, u32(6000000)),
            seed(which, BITRATE, BASIC, out=72),
            seed(which, BITRATE, DEFAULT, out=60),
            seed(which, PEAK, SET, u32(12000000)),
            seed(which, MODE, GET, out=4),
            seed(which, MODE, SET, u32(0)),
            seed(which, MODE, BASIC, out=64),
            seed(which, MODE, DEFAULT, out=4),
            seed(which, PICTURE, GET, out=8, behaviour=16),
            seed(which, PICTURE, SET, u32(720, 576)),
            seed(which, PICTURE, BASIC, out=88),
            seed(which, SWITCH, SET, u32(1)),
            seed(which, SWITCH, BASIC, out=64),
            seed(which, GOP, SET, u32(12)),
            seed(which, ANCHOR, BASIC, out=72),
            seed(which, PREFILTER, DEFAULT, out=60),
            seed(which, VIDEO_ENC, GET, out=4),
        ]
    out += [
        seed(PS, AUDIO_RATE, BASIC, out=64),
        seed(PS, AUDIO_RATE, SET, u32(256000)),
        seed(AES, AUDIO_RATE, GET, out=4),
        seed(AES, AUDIO_RATE, SET, u32(384000), behaviour=64),
        seed(AES, MODE, GET, out=4),
        seed(AES, AUDIO_ENC, GET, out=4),
        seed(TS, CAPS, GET, out=11784),
        seed(TS, CAPS, GET, out=11783),
        seed(TS, SETALLDEFAULTS, SET),
        seed(TS, ALLSETTINGS, GET, out=8),
        seed(TS, CHANGELIST, SET, u32(0, 0)),
        seed(TS, NULL, SETSUPPORT, out=0),
        seed(TS, BITRATE, SET, u32(20000000), behaviour=4),
        seed(VES, BITRATE, BASIC, out=72, behaviour=1),
        seed(PS, MODE, SET, u32(1), behaviour=128),
        seed(AES, BITRATE, GET, reopen=True),
    ]
    return out


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "encoder_param_corpus")
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for i, data in enumerate(seeds()):
        with open(os.path.join(folder, "seed%02d" % i), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
