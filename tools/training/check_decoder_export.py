#!/usr/bin/python3
"""Writes the sentences PyTorch decodes for fixed inputs (the engine's lexicon
search, raw-logit scores, beam 4, one result), which the engine's test
compares with its own decodes of the same files.

    /usr/bin/python3 tools/training/check_decoder_export.py --model PinyinDecoder.bin \\
        --lexicon PinyinDecoderLexicon.bin OUT.json
    /usr/bin/python3 tools/training/check_decoder_export.py --fixture DIR OUT.json
        first writes DIR/decoder-export.bin (seeded random weights) and
        DIR/decoder-export-lexicon.bin (a few syllables)

Run the engine's test with VEXO_DECODER_EXPORT_MODEL, VEXO_DECODER_EXPORT_LEXICON
and VEXO_DECODER_EXPORT_CHECK pointing at the files to compare a fresh export.
"""

import argparse
import json
import os
import pathlib
import random
import struct
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import torch  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import decoder_model as dm  # noqa: E402

SYLLABLES = {"ni": "ni", "hao": "hc", "zhong": "vs", "guo": "go", "ren": "rf", "wo": "wo", "men": "mf", "a": "aa"}
FIXTURE_CASES = [(0, "nihao", [2, 12288]), (0, "zhongguoren", [2, 50, 60, 12288]), (1, "vsgorf", [2, 12288]),
                 (0, "womennihao", [2, 7, 12288]), (1, "wonihc", [2, 9, 9, 12288]), (0, "a", [2, 12288])]
MODEL_CASES = [(0, "nihao", "", "你好"), (0, "zhongguoren", "", "中国人"), (1, "vsgorf", "", "中国人"),
               (0, "jisuanji", "启动", "计算机"), (1, "wenjmu", "打开", "文件"),
               (0, "xitongpeizhiwenjian", "修改", "系统配置文件")]


def write_lexicon(path, sections):
    entries = [(s, key, ids) for s, section in enumerate(sections) for key, ids in sorted(section.items())]
    out = b"VEXOPLX1" + struct.pack("<II", len(sections), len(entries))
    start = 0
    for section in sections:
        out += struct.pack("<II", start, len(section))
        start += len(section)
    offset, tokens = 0, b""
    for _, key, ids in entries:
        out += key.encode().ljust(8, b"\0") + struct.pack("<II", offset, len(ids))
        offset += len(ids)
        tokens += struct.pack(f"<{len(ids)}H", *ids)
    pathlib.Path(path).write_bytes(out + tokens)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model")
    parser.add_argument("--lexicon")
    parser.add_argument("--vocabulary", help="for --model: the vocabulary, to spell the fixed cases' contexts")
    parser.add_argument("--fixture")
    parser.add_argument("out")
    args = parser.parse_args()
    torch.manual_seed(5)
    rng = random.Random(3)
    if args.fixture:
        folder = pathlib.Path(args.fixture)
        model = dm.Decoder(dim=64, kv_dim=64, ffn_dim=64, encoder_layers=1, decoder_layers=1)
        with torch.no_grad():
            for name, p in model.named_parameters():
                if p.dim() == 1:
                    p.copy_(1.0 + 0.1 * torch.randn_like(p))
                else:
                    p.copy_(torch.randn_like(p) * 0.3)
            model.output_bias.normal_(0.0, 1.0)
        model_path, lexicon_path = folder / "decoder-export.bin", folder / "decoder-export-lexicon.bin"
        dm.export(model, model_path)
        full = {s: sorted(rng.sample(range(3, 12288), 6)) for s in SYLLABLES}
        write_lexicon(lexicon_path, [full, {SYLLABLES[s]: ids for s, ids in full.items()}, {}])
        cases = FIXTURE_CASES
    else:
        model_path, lexicon_path = pathlib.Path(args.model), pathlib.Path(args.lexicon)
        tokens = json.loads(pathlib.Path(args.vocabulary).read_text())["tokens"]
        ids = {t: i for i, t in enumerate(tokens) if len(t) == 1}
        cases = [(mode, keys, [2] + [ids.get(c, 1) for c in context] + [dm.SEPARATOR])
                 for mode, keys, context, _ in MODEL_CASES]
    model = dm.load_exported(model_path)
    lexicon = dm.read_lexicon(lexicon_path)
    results = []
    for mode, keys, prefix in cases:
        found = dm.lexicon_search(model, lexicon, mode, keys, prefix)
        results.append({"mode": mode, "keys": keys, "prefix": prefix,
                        "ids": found[0] if found else [], "score": found[1] if found else None})
    pathlib.Path(args.out).write_text(json.dumps({"model": model_path.name, "lexicon": lexicon_path.name,
                                                  "cases": results}) + "\n")


if __name__ == "__main__":
    main()
