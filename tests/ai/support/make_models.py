#!/usr/bin/python3
"""Writes small ONNX models with the encoders' interface, for the AI tests.

usage: make_models.py OUTDIR

Vision models take pixel_values f32 [1,3,224,224]; their pooled output is
[channel means (3), pixel [0, c, 0, 0] (3)], so channel order, layout and
scaling show in the numbers. Text models take input_ids int64 [1,n] (and an
attention_mask); their pooled output is [n, sum(ids), sum(mask) or 1, 1].
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def save(model, path):
    onnx.checker.check_model(model)
    onnx.save(model, path)


def vision(path, pooled_name="pooler_output", pooled_first=False, fp16=False, empty=False):
    x = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 224, 224])
    init = [
        numpy_helper.from_array(np.array([0, 0, 0, 0], dtype=np.int64), "s0"),
        numpy_helper.from_array(np.array([1, 3, 1, 1], dtype=np.int64), "s1"),
        numpy_helper.from_array(np.array([1, 3], dtype=np.int64), "shape13"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
    ]
    nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["mean4"], axes=[2, 3], keepdims=0),
        helper.make_node("Slice", ["pixel_values", "s0", "s1"], ["corner4"]),
        helper.make_node("Reshape", ["corner4", "shape13"], ["corner"]),
        helper.make_node("Concat", ["mean4", "corner"], ["pooled32"], axis=1),
        # A hidden-state-like output: the whole pixel plane of channel 0's means.
        helper.make_node("ReduceMean", ["pixel_values"], ["hidden"], axes=[3], keepdims=0),
    ]
    src = "pooled32"
    if empty:
        nodes.append(helper.make_node("Slice", [src, "zero", "zero", "axis1"], ["pooled_e"]))
        src = "pooled_e"
    if fp16:
        nodes.append(helper.make_node("Cast", [src], [pooled_name], to=TensorProto.FLOAT16))
    else:
        nodes.append(helper.make_node("Identity", [src], [pooled_name]))
    ptype = TensorProto.FLOAT16 if fp16 else TensorProto.FLOAT
    pooled = helper.make_tensor_value_info(pooled_name, ptype, [1, 0 if empty else 6])
    hidden = helper.make_tensor_value_info("hidden", TensorProto.FLOAT, [1, 3, 224])
    outs = [pooled, hidden] if pooled_first else [hidden, pooled]
    g = helper.make_graph(nodes, "vision", [x], outs, init)
    save(helper.make_model(g, opset_imports=OPSET), path)


def text(path, inputs=2, empty=False, pooled_name="pooler_output", pad=0):
    names = ["input_ids", "attention_mask", "token_type_ids"][:inputs]
    ins = [helper.make_tensor_value_info(n, TensorProto.INT64, [1, "n"]) for n in names]
    init = [
        numpy_helper.from_array(np.array([1.0], dtype=np.float32).reshape(1, 1), "one"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
    ]
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["idsf"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["idsf", "axis1"], ["sum_ids"], keepdims=1),
        helper.make_node("Shape", ["input_ids"], ["shp"]),
        helper.make_node("Slice", ["shp", "axis1", "two", "zero"], ["len_i"]),
    ]
    init.append(numpy_helper.from_array(np.array([2], dtype=np.int64), "two"))
    nodes += [
        helper.make_node("Cast", ["len_i"], ["len_f1"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["len_f1", "zero"], ["len_f"]),
    ]
    third = "one"
    if inputs >= 2:
        nodes += [
            helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
            helper.make_node("ReduceSum", ["maskf", "axis1"], ["sum_mask"], keepdims=1),
        ]
        third = "sum_mask"
    parts = ["len_f", "sum_ids", third, "one"]
    if inputs >= 3:
        nodes += [
            helper.make_node("Cast", ["token_type_ids"], ["ttf"], to=TensorProto.FLOAT),
            helper.make_node("ReduceSum", ["ttf", "axis1"], ["sum_tt"], keepdims=1),
        ]
        parts[3] = "sum_tt"
    if pad:
        init.append(numpy_helper.from_array(np.zeros((1, pad), dtype=np.float32), "pad"))
        parts.append("pad")
    nodes.append(helper.make_node("Concat", parts, ["pooled"], axis=1))
    src = "pooled"
    if empty:
        nodes.append(helper.make_node("Slice", [src, "zero", "zero", "axis1"], ["pooled_e"]))
        src = "pooled_e"
    nodes += [
        helper.make_node("Identity", [src], [pooled_name]),
        helper.make_node("Identity", ["idsf"], ["last_hidden_state"]),
    ]
    outs = [
        helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "n"]),
        helper.make_tensor_value_info(pooled_name, TensorProto.FLOAT, [1, 0 if empty else 4 + pad]),
    ]
    g = helper.make_graph(nodes, "text", ins, outs, init)
    save(helper.make_model(g, opset_imports=OPSET), path)


def tokenizer(path):
    """A character-level BPE definition: every letter is one token."""
    import json
    vocab = {"<pad>": 0, "<eos>": 1, "<bos>": 2, "<unk>": 3}
    for i, c in enumerate("abcdefghijklmnopqrstuvwxyz"):
        vocab[c] = 10 + i
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for t, i in list(vocab.items())[:4]
        ],
        "normalizer": None,
        "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "Removed",
                          "invert": False},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<bos>", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {"<bos>": {"id": "<bos>", "ids": [2], "tokens": ["<bos>"]}},
        },
        "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>",
                  "continuing_subword_prefix": None, "end_of_word_suffix": None,
                  "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": []},
    }
    with open(path, "w") as f:
        json.dump(doc, f)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    j = lambda n: os.path.join(out, n)
    vision(j("vision_f32.onnx"))
    vision(j("vision_f16.onnx"), pooled_name="Pooler_Output", fp16=True)
    vision(j("vision_nopooler.onnx"), pooled_name="embeds", pooled_first=True)
    vision(j("vision_empty.onnx"), empty=True)
    text(j("text_2in.onnx"))
    text(j("text_1in.onnx"), inputs=1)
    text(j("text_3in.onnx"), inputs=3)
    text(j("text_empty.onnx"), empty=True)
    # As long as the vision models' pooled output, zeros after the four values.
    text(j("text_6d.onnx"), pad=2)
    tokenizer(j("tokenizer.json"))


if __name__ == "__main__":
    main()
