#!/usr/bin/env python3
"""Converts a sentencepiece Unigram .model into a tokenizer.json, for the tokenizer's tests.

The .model is a protobuf read here by hand: the pieces (piece, score, type) and the normaliser's
precompiled charsmap. The file gets the charsmap and the folding of space runs as normalisers,
the Metaspace pre-tokeniser and the Unigram model (unk id, byte fallback when the model has byte
pieces); no post-processor, so its ids compare with spm_encode's.

usage: spm_to_tokenizer_json.py MODEL OUTPUT
"""
import base64
import json
import struct
import sys

UNKNOWN, BYTE = 2, 6


def fields(buf):
    """(field number, wire type, value) of every field of one message."""
    i = 0
    while i < len(buf):
        key, i = varint(buf, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = varint(buf, i)
        elif wire == 1:
            value, i = buf[i:i + 8], i + 8
        elif wire == 2:
            n, i = varint(buf, i)
            value, i = buf[i:i + n], i + n
        elif wire == 5:
            value, i = buf[i:i + 4], i + 4
        else:
            raise ValueError(f"wire type {wire}")
        yield number, wire, value


def varint(buf, i):
    shift = result = 0
    while True:
        b = buf[i]
        i += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, i
        shift += 7


def main():
    model, output = sys.argv[1], sys.argv[2]
    with open(model, "rb") as f:
        buf = f.read()
    vocab, types, charsmap = [], [], b""
    for number, _, value in fields(buf):
        if number == 1:  # SentencePiece
            piece, score, kind = "", 0.0, 1
            for n, _, v in fields(value):
                if n == 1:
                    piece = v.decode("utf-8")
                elif n == 2:
                    score = struct.unpack("<f", v)[0]
                elif n == 3:
                    kind = v
            vocab.append([piece, score])
            types.append(kind)
        elif number == 3:  # NormalizerSpec
            for n, _, v in fields(value):
                if n == 2:
                    charsmap = v
    normalizers = []
    if charsmap:
        normalizers.append({"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode()})
    normalizers.append({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [],
        "normalizer": {"type": "Sequence", "normalizers": normalizers},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "post_processor": None,
        "decoder": None,
        "model": {"type": "Unigram", "unk_id": types.index(UNKNOWN), "vocab": vocab,
                  "byte_fallback": BYTE in types},
    }
    with open(output, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
