#!/usr/bin/env python3
"""Writes tiny stand-ins of the two face models into a folder, for the engine's tests.

yunet.onnx takes [1, 3, H, W] (H, W multiples of 32) and gives the detector's twelve outputs
cls_S, obj_S, bbox_S, kps_S for the strides S = 8, 16, 32 ([1, n, 1], [1, n, 1], [1, n, 4],
[1, n, 10] with n = H/S * W/S), so that for every cell:
  cls  = mean of the first input plane (blue) over the cell / 255,  obj = 1,
  bbox = (0.5, 0.5, ln 2, ln 2): a box of 2S x 2S centred on the cell's centre,
  kps  = the fixed offsets LANDMARKS below (in cells, from the cell's top-left corner).
yunet_no_kps32.onnx is the same without its last output.

sface.onnx takes "data" [1, 3, 112, 112] and gives "fc1" [1, 128]: the mean of each input plane
in its first three values, 0 elsewhere. sface_nan.onnx gives NaN in every value.
"""
import math
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

LANDMARKS = [0.1, 0.2, 0.9, 0.2, 0.5, 0.6, 0.2, 1.0, 0.8, 1.0]
STRIDES = (8, 16, 32)
OPSET = 13


def const(name, values, shape):
    return numpy_helper.from_array(np.array(values, dtype=np.float32).reshape(shape), name)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def yunet(path, drop_last=False):
    nodes, inits, outs = [], [], {"cls": [], "obj": [], "bbox": [], "kps": []}
    inits += [
        const("inv255", [1.0 / 255.0], [1]),
        const("zero", [0.0], [1]),
        const("one", [1.0], [1]),
        const("box", [0.5, 0.5, math.log(2.0), math.log(2.0)], [1, 1, 4]),
        const("marks", LANDMARKS, [1, 1, 10]),
        numpy_helper.from_array(np.array([1, -1, 1], dtype=np.int64), "flat"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "s0"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "s1"),
    ]
    for s in STRIDES:
        nodes += [
            helper.make_node("AveragePool", ["input"], [f"pool{s}"], kernel_shape=[s, s], strides=[s, s]),
            helper.make_node("Slice", [f"pool{s}", "s0", "s1", "s1"], [f"blue{s}"]),
            helper.make_node("Mul", [f"blue{s}", "inv255"], [f"scaled{s}"]),
            helper.make_node("Reshape", [f"scaled{s}", "flat"], [f"cls_{s}"]),
            helper.make_node("Mul", [f"cls_{s}", "zero"], [f"zeros{s}"]),
            helper.make_node("Add", [f"zeros{s}", "one"], [f"obj_{s}"]),
            helper.make_node("Add", [f"zeros{s}", "box"], [f"bbox_{s}"]),
            helper.make_node("Add", [f"zeros{s}", "marks"], [f"kps_{s}"]),
        ]
        for key, width in (("cls", 1), ("obj", 1), ("bbox", 4), ("kps", 10)):
            outs[key].append(helper.make_tensor_value_info(f"{key}_{s}", TensorProto.FLOAT, [1, None, width]))
    outputs = outs["cls"] + outs["obj"] + outs["bbox"] + outs["kps"]
    if drop_last:
        outputs = outputs[:-1]
    graph = helper.make_graph(
        nodes, "tiny_yunet",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, "height", "width"])],
        outputs, inits)
    save(graph, path)


def sface(path, nan=False):
    weights = np.zeros((3, 128), dtype=np.float32)
    for c in range(3):
        weights[c, c] = 1.0
    bias = np.full((128,), math.nan if nan else 0.0, dtype=np.float32)
    nodes = [
        helper.make_node("ReduceMean", ["data"], ["means"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["means", "w"], ["mixed"]),
        helper.make_node("Add", ["mixed", "b"], ["fc1"]),
    ]
    graph = helper.make_graph(
        nodes, "tiny_sface",
        [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
        [helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, 128])],
        [numpy_helper.from_array(weights, "w"), numpy_helper.from_array(bias, "b")])
    save(graph, path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_tiny_face_models.py OUTPUT_FOLDER")
    out = sys.argv[1]
    yunet(f"{out}/yunet.onnx")
    yunet(f"{out}/yunet_no_kps32.onnx", drop_last=True)
    sface(f"{out}/sface.onnx")
    sface(f"{out}/sface_nan.onnx", nan=True)


if __name__ == "__main__":
    main()
