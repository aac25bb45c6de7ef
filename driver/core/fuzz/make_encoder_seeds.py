#!/usr/bin/env python3
"""Writes the seed corpora of the encoder filter fuzz targets: one valid step
per file, in the input layout encoder_filter_fuzz.h describes (set index 0
pin, 1 connection, 2 topology, 3 unknown, 4 on the filter's own sets)."""
import os
import struct

GET, SET, BASIC, SETSUPPORT, DEFAULTS = 0, 1, 2, 3, 4
PROPERTY, PIN_PROPERTY, CREATE, SET_FORMAT, STATE, FRAMES, COMPLETE, EVENT, CLOSE, REOPEN = range(10)
PIN_SET, CONNECTION_SET, TOPOLOGY_SET, UNKNOWN_SET, OWN_FIRST = range(5)
OWN_SETS = {"ps": 15, "ts": 15, "aes": 6, "ves": 12}


def guid(text):
    d1, d2, d3, d4, d5 = text.split("-")
    return struct.pack("<IHH", int(d1, 16), int(d2, 16), int(d3, 16)) + bytes.fromhex(d4 + d5)


TYPE_STREAM = guid("E436EB83-524F-11CE-9F53-0020AF0BA770")
TYPE_AUDIO = guid("73647561-0000-0010-8000-00AA00389B71")
TYPE_VIDEO = guid("73646976-0000-0010-8000-00AA00389B71")
SUB_PROGRAM = guid("E06D8022-DB46-11CF-B4D1-00805F6CBBEA")
SUB_TRANSPORT = guid("E06D8023-DB46-11CF-B4D1-00805F6CBBEA")
SUB_MPEG1_PAYLOAD = guid("E436EB81-524F-11CE-9F53-0020AF0BA770")
SUB_MPEG2_VIDEO = guid("E06D8026-DB46-11CF-B4D1-00805F6CBBEA")
SPEC_BDA_TRANSPORT = guid("8DEDA6FD-AC5F-4334-8ECF-A4BA8FA7D0F0")
SPEC_WAVEFORMATEX = guid("05589F81-C356-11CE-BF01-00AA0055595A")
SPEC_MPEG2_VIDEO = guid("E06D80E3-DB46-11CF-B4D1-00805F6CBBEA")


def words(*values):
    return struct.pack("<%dI" % len(values), *[v & 0xFFFFFFFF for v in values])


def head(size, major, sub, specifier, sample=0):
    return words(size, 0, sample, 0) + major + sub + specifier


def stream_format(sub, packet, frame):
    return head(88, TYPE_STREAM, sub, SPEC_BDA_TRANSPORT) + words(packet, frame, 0, 0) + b"\0" * 8


def audio_range(min_rate=48000, max_rate=48000):
    return head(88, TYPE_AUDIO, SUB_MPEG1_PAYLOAD, SPEC_WAVEFORMATEX) + words(2, 0, 0, min_rate, max_rate)


def audio_format():
    wave = struct.pack("<HHIIHHH", 0x50, 2, 48000, 32000, 768, 0, 22)
    wave += struct.pack("<HIHHHHII", 2, 256000, 1, 1, 1, 0x1C, 0, 0)
    return head(104, TYPE_AUDIO, SUB_MPEG1_PAYLOAD, SPEC_WAVEFORMATEX, 8192) + wave


def video_format():
    info = words(0, 0, 720, 480, 0, 0, 0, 0, 4000000, 0) + struct.pack("<q", 333667)
    info += words(0, 0, 4, 3, 0, 0)
    info += words(40, 720, 480) + struct.pack("<HH", 0, 0) + words(0, 0, 2000, 53031, 0, 0)
    info += words(0, 22, 1, 1, 0) + bytes([0, 0, 1, 0xB3])
    body = head(344, TYPE_VIDEO, SUB_MPEG2_VIDEO, SPEC_MPEG2_VIDEO) + info
    return body + b"\0" * (344 - len(body))


FORMATS = {
    "ps": stream_format(SUB_PROGRAM, 256, 32768),
    "ts": stream_format(SUB_TRANSPORT, 188, 58656),
    "aes": audio_format(),
    "ves": video_format(),
}
RANGES = {
    "ps": [stream_format(SUB_PROGRAM, 256, 32768)],
    "ts": [stream_format(SUB_TRANSPORT, 188, 58656)],
    "aes": [audio_range(), audio_range(8000, 96000), audio_range(96000, 96000)],
    "ves": [video_format()],
}


def step(what, a=0, ident=0, flags=0, out=0, extra=b"", data=b""):
    return bytes([what, a & 0xFF, ident & 0xFF, flags, out & 0xFF, out >> 8, len(extra) & 0xFF, len(extra) >> 8]) + extra + data


def intersection(rng, out):
    """KSPROPSETID_Pin DataIntersection on pin 0 with one caller range."""
    ranges = rng + b"\0" * ((-len(rng)) % 8)
    extra = words(0, 0) + words(8 + len(ranges), 1) + ranges  # pin id, reserved, the list
    return step(PROPERTY, PIN_SET, 4, GET, out, extra)


def seeds(kind):
    own = OWN_SETS[kind]
    out = []
    # The filter's own sets: a get and a basic support of id 0 each.
    for s in range(own):
        out.append(step(PROPERTY, OWN_FIRST + s, 0, GET, 4, data=b"\0" * 4))
        out.append(step(PROPERTY, OWN_FIRST + s, 0, BASIC, 40))
    # Intersections: size query, full buffer, short buffer.
    for rng in RANGES[kind]:
        out.append(intersection(rng, 0))
        out.append(intersection(rng, 400))
        out.append(intersection(rng, 60))
    # Pin data ranges and the connection's framing and format.
    out.append(step(PROPERTY, PIN_SET, 3, GET, 1024, words(0, 0)))
    out.append(step(CREATE, data=FORMATS[kind]))
    out.append(step(CREATE))
    out.append(step(PIN_PROPERTY, CONNECTION_SET, 6, GET, 112))
    out.append(step(PIN_PROPERTY, CONNECTION_SET, 2, GET, 400))
    out.append(step(STATE, 2))
    out.append(step(FRAMES, 7))
    out.append(step(FRAMES, 1, 3))
    out.append(step(STATE, 3))
    out.append(step(COMPLETE, 5))
    out.append(step(EVENT))
    out.append(step(SET_FORMAT, data=FORMATS[kind]))
    out.append(step(STATE, 1))
    out.append(step(STATE, 0))
    out.append(step(CLOSE))
    out.append(step(REOPEN))
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for kind in OWN_SETS:
        folder = os.path.join(here, "encoder_%s_corpus" % kind)
        os.makedirs(folder, exist_ok=True)
        # Regression inputs (regress-*) stay; the seeds are written anew.
        for name in os.listdir(folder):
            if name.startswith("seed-"):
                os.remove(os.path.join(folder, name))
        for i, s in enumerate(seeds(kind)):
            with open(os.path.join(folder, "seed-%03d" % i), "wb") as f:
                f.write(s)


if __name__ == "__main__":
    main()
