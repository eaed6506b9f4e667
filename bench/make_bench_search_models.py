#!/usr/bin/env python3
"""Writes the search tests' stand-in models with a wider embedder, for the search benchmark.

usage: make_bench_search_models.py OUTPUT_FOLDER HIDDEN

The same tokenizer, reranker and topic dimensions as testing/models/make_search_models.py; the
embedder's rows are HIDDEN wide, with small fixed noise in every dimension past the first eight, so
that stored vectors are dense like a real model's. Its run time stays negligible (one Gather).
"""
import importlib.util
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "testing", "models", "make_search_models.py")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_bench_search_models.py OUTPUT_FOLDER HIDDEN")
    spec = importlib.util.spec_from_file_location("make_search_models", SOURCE)
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    m.HIDDEN = int(sys.argv[2])
    plain = m.table

    def table(vocab):
        rows = plain(vocab)
        rng = np.random.default_rng(7)
        rows[:, 8:] = rng.normal(0.0, 0.05, size=(rows.shape[0], rows.shape[1] - 8)).astype(np.float32)
        return rows

    m.table = table
    sys.argv = [sys.argv[0], sys.argv[1]]
    m.main()


if __name__ == "__main__":
    main()
