#!/usr/bin/python3
"""Writes a complete tiny GGUF model for tests: llama architecture, 2 layers, a
small SentencePiece-style vocabulary a llama runtime tokenises with, and random
F32 weights from a fixed seed (about 2.5 MB). It loads and generates; what it
generates means nothing, but every token is a real one. One thing is built in
rather than random: after a token that ends a sentence (". ! ?") the end of text
is by far the likeliest next token, so answers end on their own, as a trained
model's do.

Usage: write.py PATH [--seed N] [--context N]"""

import argparse
import random
import struct
import sys
from array import array

EMBED = 128
FEED_FORWARD = 384
HEADS = 4
LAYERS = 2
ALIGN = 32

# Words whose prefixes (each with the leading word mark) become tokens, so the
# tokenizer's pairwise merges can reach every whole word.
WORDS = ("hello world the a an and of to in is it you that he she was for on are with as his they be at one "
         "have this from or had by not word but what some we can out other were all there when up use your how "
         "said each which do their time if will way about many then them write would like so these her long "
         "make thing see him two has look more day could go come did number sound no most people my over know "
         "water than call first who may down side been now find any new work part take get place made live "
         "where after back little only round man year came show every good me give our under name very "
         "through just form sentence great think say help low line differ turn cause much mean before move "
         "right boy old too same tell does set three want air well also play small end put home read hand port "
         "large spell add even land here must big high such follow act why ask men change went light kind off "
         "need house picture try us again animal point mother near build self earth father").split()

SPACE = "\u2581"  # the word mark the tokenizer puts in place of a space

NORMAL, UNKNOWN, CONTROL, BYTE = 1, 2, 3, 6
EOS = 2
ENDINGS = (".", "!", "?")
# The first dimension of the residual stream carries "a sentence ended here": only
# the ending tokens' embeddings set it, no layer writes it, and only the end of
# text's output row reads it.
END_MARK = 30.0
END_READ = 4.0


def vocabulary():
    """The tokens, their scores and types: unknown, begin and end; the 256 byte
    fallbacks; the word mark and printable ASCII; then the words' prefixes."""
    tokens = [("<unk>", 0.0, UNKNOWN), ("<s>", 0.0, CONTROL), ("</s>", 0.0, CONTROL)]
    tokens += [("<0x%02X>" % b, 0.0, BYTE) for b in range(256)]
    seen = set()
    pieces = [SPACE] + [chr(c) for c in range(0x21, 0x7F)]
    for word in WORDS:
        marked = SPACE + word
        pieces += [marked[:n] for n in range(2, len(marked) + 1)]
    for piece in pieces:
        if piece in seen:
            continue
        seen.add(piece)
        # Longer pieces score higher, so a whole word wins over its parts.
        tokens.append((piece, float(len(piece)) - 100.0, NORMAL))
    return tokens


def text(value):
    data = value.encode()
    return struct.pack("<Q", len(data)) + data


def kv(key, kind, payload):
    return text(key) + struct.pack("<I", kind) + payload


def kv_u32(key, value):
    return kv(key, 4, struct.pack("<I", value))


def kv_f32(key, value):
    return kv(key, 6, struct.pack("<f", value))


def kv_str(key, value):
    return kv(key, 8, text(value))


def kv_array(key, kind, packed, count):
    return kv(key, 9, struct.pack("<IQ", kind, count) + packed)


def metadata(tokens, context):
    arch = "llama"
    pairs = [
        kv_str("general.architecture", arch),
        kv_str("general.name", "tiny test model"),
        kv_u32("general.alignment", ALIGN),
        kv_u32(arch + ".context_length", context),
        kv_u32(arch + ".embedding_length", EMBED),
        kv_u32(arch + ".block_count", LAYERS),
        kv_u32(arch + ".feed_forward_length", FEED_FORWARD),
        kv_u32(arch + ".attention.head_count", HEADS),
        kv_u32(arch + ".attention.head_count_kv", HEADS),
        kv_u32(arch + ".rope.dimension_count", EMBED // HEADS),
        kv_f32(arch + ".attention.layer_norm_rms_epsilon", 1e-5),
        kv_u32(arch + ".vocab_size", len(tokens)),
        kv_str("tokenizer.ggml.model", "llama"),
        kv_array("tokenizer.ggml.tokens", 8, b"".join(text(t) for t, _, _ in tokens), len(tokens)),
        kv_array("tokenizer.ggml.scores", 6, struct.pack("<%df" % len(tokens), *(s for _, s, _ in tokens)),
                 len(tokens)),
        kv_array("tokenizer.ggml.token_type", 5, struct.pack("<%di" % len(tokens), *(k for _, _, k in tokens)),
                 len(tokens)),
        kv_u32("tokenizer.ggml.unknown_token_id", 0),
        kv_u32("tokenizer.ggml.bos_token_id", 1),
        kv_u32("tokenizer.ggml.eos_token_id", EOS),
    ]
    return pairs


def tensors(tokens, rng):
    """(name, dims with the row length first, values) of every tensor."""
    vocab = len(tokens)
    def weights(count, scale):
        return array("f", (rng.gauss(0.0, scale) for _ in range(count)))

    def unmarked(values, row):
        # The output row of the first dimension stays zero: no layer writes the mark.
        for i in range(row):
            values[i] = 0.0
        return values

    def ones(count):
        return array("f", [1.0] * count)

    embed = weights(EMBED * vocab, 0.5)
    for t, (piece, _, _) in enumerate(tokens):
        embed[t * EMBED] = END_MARK if piece in ENDINGS else 0.0
    out = [("token_embd.weight", (EMBED, vocab), embed)]
    for n in range(LAYERS):
        block = "blk.%d." % n
        out += [
            (block + "attn_norm.weight", (EMBED,), ones(EMBED)),
            (block + "attn_q.weight", (EMBED, EMBED), weights(EMBED * EMBED, 0.1)),
            (block + "attn_k.weight", (EMBED, EMBED), weights(EMBED * EMBED, 0.1)),
            (block + "attn_v.weight", (EMBED, EMBED), weights(EMBED * EMBED, 0.1)),
            (block + "attn_output.weight", (EMBED, EMBED), unmarked(weights(EMBED * EMBED, 0.1), EMBED)),
            (block + "ffn_norm.weight", (EMBED,), ones(EMBED)),
            (block + "ffn_gate.weight", (EMBED, FEED_FORWARD), weights(EMBED * FEED_FORWARD, 0.1)),
            (block + "ffn_up.weight", (EMBED, FEED_FORWARD), weights(EMBED * FEED_FORWARD, 0.1)),
            (block + "ffn_down.weight", (FEED_FORWARD, EMBED), unmarked(weights(EMBED * FEED_FORWARD, 0.1), FEED_FORWARD)),
        ]
    output = weights(EMBED * vocab, 0.5)
    for t in range(vocab):
        output[t * EMBED] = 0.0
    output[EOS * EMBED:(EOS + 1) * EMBED] = array("f", [END_READ] + [0.0] * (EMBED - 1))
    out += [("output_norm.weight", (EMBED,), ones(EMBED)),
            ("output.weight", (EMBED, vocab), output)]
    return out


def pad(size):
    return (-size) % ALIGN


def main():
    p = argparse.ArgumentParser()
    p.add_argument("path")
    p.add_argument("--seed", type=int, default=82)
    p.add_argument("--context", type=int, default=8192)
    a = p.parse_args()
    tokens = vocabulary()
    pairs = metadata(tokens, a.context)
    body = tensors(tokens, random.Random(a.seed))
    infos = b""
    offset = 0
    for name, dims, values in body:
        infos += text(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        infos += struct.pack("<IQ", 0, offset)  # type 0: F32
        size = len(values) * 4
        offset += size + pad(size)
    head = b"GGUF" + struct.pack("<IQQ", 3, len(body), len(pairs)) + b"".join(pairs) + infos
    if sys.byteorder != "little":
        for _, _, values in body:
            values.byteswap()
    with open(a.path, "wb") as f:
        f.write(head + b"\0" * pad(len(head)))
        for _, _, values in body:
            data = values.tobytes()
            f.write(data + b"\0" * pad(len(data)))


if __name__ == "__main__":
    main()
