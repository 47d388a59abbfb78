#!/usr/bin/env python3
"""Writes a transformer encoder of the embedding model's shape (width 384, 12 layers, 12 heads,
feed-forward 1536) with random weights and a cut vocabulary, and a Unigram tokenizer.json for
it, so that the benchmark runs the real amount of arithmetic without the real weights.

    make_encoder.py OUT_DIR
"""
import itertools, json, math, os, string, sys

import numpy as np
import onnx
from onnx import TensorProto, helper

H, LAYERS, HEADS, FF, MAXPOS = 384, 12, 12, 1536, 514
META = "\u2581"


def vocab():
    pieces = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], [META, -3.0]]
    rng = np.random.default_rng(1)
    letters = string.ascii_lowercase
    for n in (1, 2, 3):
        for combo in itertools.product(letters, repeat=n):
            w = "".join(combo)
            for p in (META + w, w):
                pieces.append([p, float(-2.0 - n - rng.random())])
                if len(pieces) >= 8000:
                    return pieces
    return pieces


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "onnx"), exist_ok=True)
    pieces = vocab()
    rng = np.random.default_rng(3)
    inits, nodes = [], []

    def w(name, *shape, scale=0.02):
        inits.append(helper.make_tensor(name, TensorProto.FLOAT, shape,
                                        (rng.standard_normal(shape) * scale).astype(np.float32).flatten()))
        return name

    def const(name, dtype, values, shape=None):
        inits.append(helper.make_tensor(name, dtype, shape if shape is not None else [len(values)], values))
        return name

    def node(op, ins, outs, **kw):
        nodes.append(helper.make_node(op, ins, outs, **kw))
        return outs[0]

    ones = lambda name: (inits.append(helper.make_tensor(name, TensorProto.FLOAT, [H], np.ones(H, np.float32))), name)[1]
    zeros = lambda name, n=H: (inits.append(helper.make_tensor(name, TensorProto.FLOAT, [n], np.zeros(n, np.float32))), name)[1]

    const("zero", TensorProto.INT64, [0], [])
    const("one", TensorProto.INT64, [1], [])
    const("idx1", TensorProto.INT64, [1], [])
    const("ax12", TensorProto.INT64, [1, 2])
    const("heads_shape", TensorProto.INT64, [0, 0, HEADS, H // HEADS])
    const("merge_shape", TensorProto.INT64, [0, 0, H])
    const("neg", TensorProto.FLOAT, [-10000.0], [])
    const("onef", TensorProto.FLOAT, [1.0], [])
    const("scale", TensorProto.FLOAT, [1.0 / math.sqrt(H // HEADS)], [])
    const("half", TensorProto.FLOAT, [0.5], [])
    const("rsqrt2", TensorProto.FLOAT, [1.0 / math.sqrt(2.0)], [])

    node("Gather", [w("word_emb", len(pieces), H), "input_ids"], ["we"])
    node("Shape", ["input_ids"], ["ids_shape"])
    node("Gather", ["ids_shape", "idx1"], ["seq_len"], axis=0)
    node("Range", ["zero", "seq_len", "one"], ["positions"])
    node("Gather", [w("pos_emb", MAXPOS, H), "positions"], ["pe"])
    node("Gather", [w("type_emb", 1, H), "token_type_ids"], ["te"])
    node("Add", ["we", "pe"], ["e1"])
    node("Add", ["e1", "te"], ["e2"])
    x = node("LayerNormalization", ["e2", ones("ln_e_s"), zeros("ln_e_b")], ["x0"], axis=-1, epsilon=1e-12)
    node("Cast", ["attention_mask"], ["mf"], to=TensorProto.FLOAT)
    node("Sub", ["onef", "mf"], ["inv"])
    node("Mul", ["inv", "neg"], ["mneg"])
    node("Unsqueeze", ["mneg", "ax12"], ["bias_mask"])
    for l in range(LAYERS):
        p = "l%d_" % l
        def proj(tag, src):
            node("MatMul", [src, w(p + tag + "_w", H, H)], [p + tag + "_m"])
            node("Add", [p + tag + "_m", zeros(p + tag + "_b")], [p + tag + "_a"])
            return node("Reshape", [p + tag + "_a", "heads_shape"], [p + tag + "_r"])
        q = node("Transpose", [proj("q", x)], [p + "qt"], perm=[0, 2, 1, 3])
        k = node("Transpose", [proj("k", x)], [p + "kt"], perm=[0, 2, 3, 1])
        v = node("Transpose", [proj("v", x)], [p + "vt"], perm=[0, 2, 1, 3])
        node("MatMul", [q, k], [p + "s"])
        node("Mul", [p + "s", "scale"], [p + "ss"])
        node("Add", [p + "ss", "bias_mask"], [p + "sm"])
        node("Softmax", [p + "sm"], [p + "pr"], axis=-1)
        node("MatMul", [p + "pr", v], [p + "c"])
        node("Transpose", [p + "c"], [p + "ct"], perm=[0, 2, 1, 3])
        node("Reshape", [p + "ct", "merge_shape"], [p + "cm"])
        node("MatMul", [p + "cm", w(p + "o_w", H, H)], [p + "o"])
        node("Add", [p + "o", zeros(p + "o_b")], [p + "ob"])
        node("Add", [x, p + "ob"], [p + "r1"])
        x1 = node("LayerNormalization", [p + "r1", ones(p + "ln1_s"), zeros(p + "ln1_b")], [p + "x1"], axis=-1, epsilon=1e-12)
        node("MatMul", [x1, w(p + "f1_w", H, FF)], [p + "f1"])
        node("Add", [p + "f1", zeros(p + "f1_b", FF)], [p + "f1b"])
        node("Mul", [p + "f1b", "rsqrt2"], [p + "g0"])
        node("Erf", [p + "g0"], [p + "g1"])
        node("Add", [p + "g1", "onef"], [p + "g2"])
        node("Mul", [p + "f1b", p + "g2"], [p + "g3"])
        node("Mul", [p + "g3", "half"], [p + "gelu"])
        node("MatMul", [p + "gelu", w(p + "f2_w", FF, H)], [p + "f2"])
        node("Add", [p + "f2", zeros(p + "f2_b")], [p + "f2b"])
        node("Add", [x1, p + "f2b"], [p + "r2"])
        x = node("LayerNormalization", [p + "r2", ones(p + "ln2_s"), zeros(p + "ln2_b")],
                 ["last_hidden_state" if l == LAYERS - 1 else p + "x2"], axis=-1, epsilon=1e-12)
    dims = ["batch", "tokens"]
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, dims)
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    out_info = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "tokens", H])
    graph = helper.make_graph(nodes, "encoder", inputs, [out_info], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="make_encoder")
    m.ir_version = 8
    onnx.save(m, os.path.join(out, "onnx", "model.onnx"))
    tok = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": None},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": META, "add_prefix_space": True},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                                              "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": pieces},
    }
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
