#!/usr/bin/python3
"""Writes a tiny GGUF model file for tests: the header (version 3, no tensors) and
the metadata hosting sizes a model by, so tovrin reads it as a model of
ARCH with a few small layers.

Usage: gguf_writer.py PATH [--arch llama] [--layers 2] [--context 8192] [--projector]
--projector writes a vision projector (an mmproj file) instead."""

import stand_in_life  # first: the stand-in ends with the process that started it
import argparse
import struct


def text(value):
    data = value.encode()
    return struct.pack("<Q", len(data)) + data


def pair_u32(key, value):
    return text(key) + struct.pack("<I", 4) + struct.pack("<I", value)


def pair_str(key, value):
    return text(key) + struct.pack("<I", 8) + text(value)


def pair_bool(key, value):
    return text(key) + struct.pack("<I", 7) + struct.pack("<B", 1 if value else 0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("path")
    p.add_argument("--arch", default="llama")
    p.add_argument("--layers", type=int, default=2)
    p.add_argument("--context", type=int, default=8192)
    p.add_argument("--projector", action="store_true")
    a = p.parse_args()
    if a.projector:
        pairs = [pair_str("general.architecture", "clip"), pair_bool("clip.has_vision_encoder", True)]
    else:
        pairs = [pair_str("general.architecture", a.arch), pair_u32(a.arch + ".block_count", a.layers),
                 pair_u32(a.arch + ".attention.head_count", 2), pair_u32(a.arch + ".attention.head_count_kv", 2),
                 pair_u32(a.arch + ".embedding_length", 8), pair_u32(a.arch + ".context_length", a.context)]
    header = b"GGUF" + struct.pack("<I", 3) + struct.pack("<Q", 0) + struct.pack("<Q", len(pairs))
    with open(a.path, "wb") as f:
        f.write(header + b"".join(pairs))


if __name__ == "__main__":
    main()
