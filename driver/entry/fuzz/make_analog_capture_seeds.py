#!/usr/bin/env python3
"""Writes the seed corpus of analog_capture_fuzz: one valid request (or a
short series) per file, in the operation layout the target reads."""
import os
import struct

GET, SET, BASIC, DEFAULTS = 0, 1, 2, 3
EXTENSION_IDS = [9, 10, 11, 12, 13, 15, 16, 21, 22, 23, 24, 32, 33, 34, 35, 51, 52, 53, 90, 91]
PROCAMP, DECODER, EXTENSION, REGISTERS, GPIO_PIN, GPIO_MASKED, GPIO_CONTROL = range(7)


def words(*values):
    return struct.pack("<%dI" % len(values), *[v & 0xFFFFFFFF for v in values])


def prop(set_index, ident, flags, extra=b"", data_len=0, data=b"", extra_patch=0, data_patch=0, plain=False):
    which = EXTENSION_IDS.index(ident) if set_index == EXTENSION else ident
    data = data + b"\0" * (data_len - len(data))
    op = 0x80 if plain else 0
    return bytes([op, set_index, which, flags, len(extra)]) + extra + bytes([extra_patch, len(data)]) + data + \
        bytes([data_patch])


def seeds():
    out = {
        "procamp_get": prop(PROCAMP, 0, GET, data_len=40),
        "procamp_set": prop(PROCAMP, 2, SET, data_len=40, data=b"\0" * 24 + words(100)),
        "procamp_support": prop(PROCAMP, 1, BASIC, data_len=72),
        "procamp_defaults": prop(PROCAMP, 4, DEFAULTS, data_len=64),
        "decoder_caps": prop(DECODER, 0, GET, data_len=40),
        "decoder_standard_set": prop(DECODER, 1, SET, data_len=32, data=b"\0" * 24 + words(0x10)),
        "decoder_standard_get": prop(DECODER, 1, GET, data_len=32),
        "decoder_status2": prop(DECODER, 5, GET, data_len=40),
        "audio_status": prop(EXTENSION, 9, GET, words(7), 32),
        "level_set": prop(EXTENSION, 22, SET, words(1, 3, 0, 0, 0, 0), 48),
        "level_get": prop(EXTENSION, 22, GET, words(0, 0, 0, 0, 0, 0), 48),
        "detected": prop(EXTENSION, 15, GET, words(0), 32),
        "tuner_kind": prop(EXTENSION, 51, GET, words(0, 0, 0, 0), 40),
        "pci_read": prop(EXTENSION, 52, GET, words(0, 0, 4, 0), 40, extra_patch=0b10),
        "pci_write": prop(EXTENSION, 52, SET, words(0, 0, 0, 0), 40, words(0, 0, 0, 0, 0, 0, 0x40, 0, 1, 0),
                          data_patch=0b10000000),
        "pci_save_restore": prop(EXTENSION, 16, SET, words(0), 32) + prop(EXTENSION, 16, SET, words(1), 32),
        "power_override": prop(EXTENSION, 90, SET, words(0), 32, plain=True) +
        prop(EXTENSION, 91, SET, words(0), 32, plain=True),
        "registers_read": prop(REGISTERS, 0, GET, bytes([0x40, 0, 0, 0]) + words(0, 2, 0, 1), 8,
                               extra_patch=0b1010),
        "gpio_control": prop(GPIO_CONTROL, 0, GET, words(0), 4),
        "gpio_pin_plain": prop(GPIO_PIN, 0, SET, words(9), 1, plain=True),
        "gpio_masked": prop(GPIO_MASKED, 0, SET, words(1 << 9), 4, words(1 << 9)),
        "event": bytes([5, 0]) + b"\0" * 16 + bytes([7, 1, 6, 0]),
    }
    return out


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "analog_capture_corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
