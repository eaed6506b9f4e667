#!/usr/bin/env python3
"""Writes tiny stand-ins of the two search models into a folder, for the search tests.

OUTPUT/multilingual-e5-small/{model.onnx,tokenizer.json}     the text embedder
OUTPUT/bge-reranker-v2-m3-onnx/{model.onnx,tokenizer.json}   the reranker (inputs: ids and mask)
OUTPUT/variants/*.onnx                                       broken or other-shaped models

The tokenizer (both folders hold the same file) is a Unigram model over the WORDS below, the
pieces "▁query", "▁passage", ":" and ",", the single letters a-z and the bare "▁"; every other
character is "<unk>". Metaspace pre-tokeniser, runs of spaces folded by a Replace normaliser, the
template "<s> $A </s>" for one text and "<s> $A </s> </s> $B </s>" for a pair (type id 1 for $B).

Embedder: "last_hidden_state" [1, n, 8] is row input_ids[t] of a table (a Gather node). Each word
of WORDS has the vector given there in the topic dimensions 0-5; "▁query" is 0.1 in dimension 6,
"▁passage" 0.1 in dimension 7; every other token (specials, letters, punctuation, <unk>) is zero.
So a text's unit vector is the normalised sum of its words' vectors plus its prefix marker.

Reranker: "logits" [1, 1] = 10 * cos(q, p) - 5, where q and p are the sums of the topic vectors of
the query's and the passage's tokens (the tokens before the first "</s>" and after the second);
a pair with no shared topic scores -5, the same topic +5. cos is 0 when either sum is zero.

variants/: embed_zero.onnx (all zeros), embed_2d.onnx ([1, n]), embed_batch2.onnx ([2, n, 8]),
embed_sunset_zero.onnx (the embedder, but all zeros for a text with the word "sunset"),
rerank_typed.onnx (also takes "token_type_ids" and splits query and passage by them),
rerank_nan.onnx (NaN score).
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
HIDDEN = 8
TOPICS = 6

# Topic dimensions: 0 sea, 1 mountain, 2 city, 3 food, 4 animal, 5 evening light.
WORDS = {
    "beach": {0: 1.0},
    "sea": {0: 1.0},
    "ocean": {0: 1.0},
    "海": {0: 1.0},
    "mountain": {1: 1.0},
    "snow": {1: 1.0},
    "山": {1: 1.0},
    "city": {2: 1.0},
    "street": {2: 1.0},
    "城": {2: 1.0},
    "food": {3: 1.0},
    "dinner": {3: 1.0},
    "饭": {3: 1.0},
    "dog": {4: 1.0},
    "cat": {4: 1.0},
    "狗": {4: 1.0},
    "sunset": {0: 0.6, 5: 0.8},
}
SPECIALS = ["<s>", "<pad>", "</s>", "<unk>"]
CJK = {"海", "山", "城", "饭", "狗"}


def vocabulary():
    vocab = [[s, 0.0] for s in SPECIALS]
    vocab.append(["▁", -8.0])
    vocab += [["▁query", -5.0], ["▁passage", -5.0], [":", -6.0], [",", -6.0]]
    for w in WORDS:
        vocab.append([w if w in CJK else "▁" + w, -5.0])
    vocab += [[c, -6.0] for c in sorted(CJK)]
    vocab += [[chr(c), -10.0] for c in range(ord("a"), ord("z") + 1)]
    # A CJK word is both a whole piece (after "▁") and a bare character: keep the first.
    seen, unique = set(), []
    for piece, score in vocab:
        if piece not in seen:
            seen.add(piece)
            unique.append([piece, score])
    return unique


def tokenizer_json(vocab):
    ids = {p: i for i, (p, _) in enumerate(vocab)}

    def special(name, type_id):
        return {"SpecialToken": {"id": name, "type_id": type_id}}

    def seq(name, type_id):
        return {"Sequence": {"id": name, "type_id": type_id}}

    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": ids[s], "content": s, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for s in SPECIALS
        ],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [special("<s>", 0), seq("A", 0), special("</s>", 0)],
            "pair": [special("<s>", 0), seq("A", 0), special("</s>", 0), special("</s>", 1), seq("B", 1),
                     special("</s>", 1)],
            "special_tokens": {s: {"id": s, "ids": [ids[s]], "tokens": [s]} for s in ("<s>", "</s>")},
        },
        "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": ids["<unk>"], "vocab": vocab, "byte_fallback": False},
    }


def table(vocab):
    rows = np.zeros((len(vocab), HIDDEN), dtype=np.float32)
    for i, (piece, _) in enumerate(vocab):
        word = piece[1:] if piece.startswith("▁") else piece
        if word in WORDS and (piece.startswith("▁") or word in CJK):
            for d, v in WORDS[word].items():
                rows[i, d] = v
    ids = {p: i for i, (p, _) in enumerate(vocab)}
    rows[ids["▁query"], 6] = 0.1
    rows[ids["▁passage"], 7] = 0.1
    return rows


def ints(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name)


def floats(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.float32), name)


def ids_input(name):
    return helper.make_tensor_value_info(name, TensorProto.INT64, [1, "n"])


def save(nodes, inputs, output, inits, path, name):
    graph = helper.make_graph(nodes, name, inputs, [output], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def embedder(rows, path, variant="", sunset=None):
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0)]
    inits = [numpy_helper.from_array(rows, "table")]
    shape = [1, "n", HIDDEN]
    if variant == "zero":
        inits.append(floats("zero", [0.0]))
        nodes.append(helper.make_node("Mul", ["rows", "zero"], ["last_hidden_state"]))
    elif variant == "sunset_zero":
        inits += [ints("sunset", [sunset]), floats("one", [1.0]), ints("axis2", [2])]
        nodes += [
            helper.make_node("Equal", ["input_ids", "sunset"], ["is_sunset"]),
            helper.make_node("Cast", ["is_sunset"], ["sunset_f"], to=TensorProto.FLOAT),
            helper.make_node("ReduceMax", ["sunset_f"], ["has_sunset"], axes=[1], keepdims=1),
            helper.make_node("Sub", ["one", "has_sunset"], ["keep"]),
            helper.make_node("Unsqueeze", ["keep", "axis2"], ["keep3"]),
            helper.make_node("Mul", ["rows", "keep3"], ["last_hidden_state"]),
        ]
    elif variant == "2d":
        nodes.append(helper.make_node("ReduceMean", ["rows"], ["last_hidden_state"], axes=[2], keepdims=0))
        shape = [1, "n"]
    elif variant == "batch2":
        nodes.append(helper.make_node("Concat", ["rows", "rows"], ["last_hidden_state"], axis=0))
        shape = [2, "n", HIDDEN]
    else:
        nodes.append(helper.make_node("Identity", ["rows"], ["last_hidden_state"]))
    inputs = [ids_input("input_ids"), ids_input("attention_mask"), ids_input("token_type_ids")]
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, shape)
    save(nodes, inputs, out, inits, path, "tiny_embedder")


def reranker(rows, eos, path, typed=False, nan=False):
    inits = [numpy_helper.from_array(rows[:, :TOPICS].copy(), "table"), ints("axis1", [1]), ints("axis2", [2]),
             ints("eos", [eos]), floats("zero", [0.0]), floats("half", [1.5]), floats("tiny", [1e-12]),
             floats("ten", [10.0]), floats("five", [5.0]), floats("nan", [float("nan") if nan else 0.0])]
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0)]
    if typed:
        nodes += [
            helper.make_node("Cast", ["token_type_ids"], ["tt"], to=TensorProto.FLOAT),
            helper.make_node("Equal", ["tt", "zero"], ["is_q"]),
            helper.make_node("Cast", ["is_q"], ["wq"], to=TensorProto.FLOAT),
            helper.make_node("Identity", ["tt"], ["wp"]),
        ]
    else:
        nodes += [
            helper.make_node("Equal", ["input_ids", "eos"], ["is_eos"]),
            helper.make_node("Cast", ["is_eos"], ["eos_f"], to=TensorProto.FLOAT),
            helper.make_node("CumSum", ["eos_f", "axis1"], ["seen"]),
            helper.make_node("Equal", ["seen", "zero"], ["is_q"]),
            helper.make_node("Cast", ["is_q"], ["wq"], to=TensorProto.FLOAT),
            helper.make_node("Greater", ["seen", "half"], ["is_p"]),
            helper.make_node("Cast", ["is_p"], ["wp"], to=TensorProto.FLOAT),
        ]
    for side in ("q", "p"):
        nodes += [
            helper.make_node("Unsqueeze", [f"w{side}", "axis2"], [f"w{side}3"]),
            helper.make_node("Mul", ["rows", f"w{side}3"], [f"rows_{side}"]),
            helper.make_node("ReduceSum", [f"rows_{side}", "axis1"], [side], keepdims=0),
            helper.make_node("Mul", [side, side], [f"{side}{side}_e"]),
            helper.make_node("ReduceSum", [f"{side}{side}_e", "axis1"], [f"{side}{side}"], keepdims=1),
        ]
    nodes += [
        helper.make_node("Mul", ["q", "p"], ["qp_e"]),
        helper.make_node("ReduceSum", ["qp_e", "axis1"], ["qp"], keepdims=1),
        helper.make_node("Mul", ["qq", "pp"], ["norms2"]),
        helper.make_node("Add", ["norms2", "tiny"], ["norms2_safe"]),
        helper.make_node("Sqrt", ["norms2_safe"], ["norms"]),
        helper.make_node("Div", ["qp", "norms"], ["cos"]),
        helper.make_node("Mul", ["cos", "ten"], ["scaled"]),
        helper.make_node("Sub", ["scaled", "five"], ["shifted"]),
        helper.make_node("Add", ["shifted", "nan"], ["logits"]),
    ]
    inputs = [ids_input("input_ids"), ids_input("attention_mask")]
    if typed:
        inputs.append(ids_input("token_type_ids"))
    out = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1])
    save(nodes, inputs, out, inits, path, "tiny_reranker")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_search_models.py OUTPUT_FOLDER")
    out = sys.argv[1]
    vocab = vocabulary()
    rows = table(vocab)
    eos = [p for p, _ in vocab].index("</s>")
    text = json.dumps(tokenizer_json(vocab), ensure_ascii=False, indent=2)
    for folder in ("multilingual-e5-small", "bge-reranker-v2-m3-onnx"):
        os.makedirs(os.path.join(out, folder), exist_ok=True)
        with open(os.path.join(out, folder, "tokenizer.json"), "w", encoding="utf-8") as f:
            f.write(text)
    embedder(rows, os.path.join(out, "multilingual-e5-small", "model.onnx"))
    reranker(rows, eos, os.path.join(out, "bge-reranker-v2-m3-onnx", "model.onnx"))
    variants = os.path.join(out, "variants")
    for v in ("zero", "2d", "batch2"):
        embedder(rows, os.path.join(variants, f"embed_{v}.onnx"), v)
    sunset = [p for p, _ in vocab].index("▁sunset")
    embedder(rows, os.path.join(variants, "embed_sunset_zero.onnx"), "sunset_zero", sunset)
    reranker(rows, eos, os.path.join(variants, "rerank_typed.onnx"), typed=True)
    reranker(rows, eos, os.path.join(variants, "rerank_nan.onnx"), nan=True)


if __name__ == "__main__":
    main()
