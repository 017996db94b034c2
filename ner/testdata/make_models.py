#!/usr/bin/python3
"""Writes tiny, deterministic token-classification models for the name-detection tests.

Each model folder holds model.onnx, tokenizer.json and config.json like the real component. The
network looks each token id up in a fixed table of scores (a Gather), so a token's class is
chosen here, by hand, and masked by attention_mask the way a real model ignores padding:

  good/          9 labels, takes input_ids, attention_mask and token_type_ids
  no_type_ids/   the same without the token_type_ids input
  short/         the good model with max_position_embeddings 16, so pieces are cut into chunks
  wrong_labels/  config.json lists 9 labels but the network gives 7 scores per token

Usage: make_models.py OUT_DIR
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

LABELS = ["O", "B-DATE", "I-DATE", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"]

# Token, label. Special tokens first, as in a real vocabulary; "##" marks a word's later piece.
VOCAB = [
    ("[PAD]", "O"), ("[UNK]", "O"), ("[CLS]", "O"), ("[SEP]", "O"), ("[MASK]", "O"),
    ("Angela", "B-PER"), ("Merkel", "I-PER"), ("Ann", "B-PER"), ("Bob", "B-PER"), ("Smith", "I-PER"),
    ("Müller", "B-PER"), ("Mc", "B-PER"), ("##Don", "O"), ("##ald", "O"),
    ("Jo", "B-PER"), ("##han", "O"), ("##nes", "I-PER"), ("##burg", "O"),
    ("NASA", "B-ORG"), ("headquarters", "I-ORG"), ("Acme", "B-ORG"), ("Corp", "I-ORG"),
    ("Berlin", "B-LOC"), ("Paris", "B-LOC"), ("New", "B-LOC"), ("York", "I-LOC"), ("Zürich", "B-LOC"),
    ("said", "O"), ("met", "O"), ("in", "O"), ("and", "O"), ("the", "O"), ("ist", "O"), ("is", "O"),
    ("at", "O"), ("a", "O"), ("visited", "O"), ("works", "O"), ("word", "O"), ("x", "O"),
    (".", "O"), (",", "O"), ("!", "O"), ("?", "O"), ("'", "O"), ("-", "O"),
    ("##s", "O"), ("##a", "O"), ("##x", "O"),
]


def scores(n_labels):
    table = np.zeros((len(VOCAB), n_labels), dtype=np.float32)
    for i, (_, label) in enumerate(VOCAB):
        table[i, LABELS.index(label) % n_labels] = 8.0
    return table


def network(n_labels, token_types):
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"]),
    ]
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["token_scores"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_3d"]),
        helper.make_node("Mul", ["token_scores", "mask_3d"], ["masked"]),
    ]
    inits = [
        helper.make_tensor("table", TensorProto.FLOAT, [len(VOCAB), n_labels], scores(n_labels).flatten().tolist()),
        helper.make_tensor("last_axis", TensorProto.INT64, [1], [2]),
    ]
    if token_types:
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "sequence"]))
        nodes.append(helper.make_node("Gather", ["type_table", "token_type_ids"], ["type_scores"]))
        nodes.append(helper.make_node("Add", ["masked", "type_scores"], ["logits"]))
        inits.append(helper.make_tensor("type_table", TensorProto.FLOAT, [2, n_labels], [0.0] * (2 * n_labels)))
    else:
        nodes.append(helper.make_node("Identity", ["masked"], ["logits"]))
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "sequence", n_labels])]
    graph = helper.make_graph(nodes, "tiny-ner", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="kelp-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def tokenizer():
    special = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    vocab = {token: i for i, (token, _) in enumerate(VOCAB)}
    return {
        "version": "1.0",
        "truncation": {"direction": "Right", "max_length": 512, "strategy": "LongestFirst", "stride": 0},
        "padding": None,
        "added_tokens": [
            {"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for t in special
        ],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": False},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {t: {"id": t, "ids": [vocab[t]], "tokens": [t]} for t in ["[CLS]", "[SEP]"]},
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def config(max_positions):
    return {
        "architectures": ["DistilBertForTokenClassification"],
        "id2label": {str(i): label for i, label in enumerate(LABELS)},
        "label2id": {label: i for i, label in enumerate(LABELS)},
        "max_position_embeddings": max_positions,
        "model_type": "distilbert",
    }


def write(folder, model, max_positions=512):
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, "model.onnx"))
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer(), f, ensure_ascii=False, indent=1)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config(max_positions), f, indent=1)


def main():
    out = sys.argv[1]
    write(os.path.join(out, "good"), network(len(LABELS), True))
    write(os.path.join(out, "no_type_ids"), network(len(LABELS), False))
    write(os.path.join(out, "short"), network(len(LABELS), True), max_positions=16)
    write(os.path.join(out, "wrong_labels"), network(7, True))


if __name__ == "__main__":
    main()
