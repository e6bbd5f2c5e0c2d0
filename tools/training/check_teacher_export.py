#!/usr/bin/python3
"""Writes the teacher scores PyTorch gives for fixed inputs, which the
engine's test compares with its own scores of the same file.

    /usr/bin/python3 tools/training/check_teacher_export.py --model ContextTeacher.bin OUT.json
        scores of an exported model, read back from its file
    /usr/bin/python3 tools/training/check_teacher_export.py --fixture MODEL.bin OUT.json
        first exports a small model with seeded random weights to MODEL.bin,
        with a score scale of 0.75 folded in (teacher_model.fold_score_scale);
        its scores are those of the unscaled model times 0.75, so the test
        also proves that the fold is a temperature on the output layer

Inputs: contexts that start with the start id 2, each with a batch of
candidates of different lengths (some sharing prefixes); for each, the six
statistics (avg, sum, min, second min, first, last token score). Run the
test afterwards with VEXO_TEACHER_EXPORT_CHECK=OUT.json (and the model path
in the JSON) to compare live: TeacherExportTest.
"""

import argparse
import json
import os
import pathlib
import random
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import torch  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import teacher_model  # noqa: E402


FIXTURE_SCALE = 0.75


def cases(vocab, rng):
    out = []
    for context_length in (1, 2, 9, 40):
        context = [2] + [rng.randrange(3, vocab) for _ in range(context_length - 1)]
        shared = [rng.randrange(3, vocab) for _ in range(3)]
        candidates = [shared[:1], shared[:2] + [rng.randrange(3, vocab)], shared + [rng.randrange(3, vocab)],
                      [rng.randrange(3, vocab) for _ in range(12)], [1, rng.randrange(3, vocab)]]
        out.append({"context": context, "candidates": candidates})
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--model")
    group.add_argument("--fixture")
    parser.add_argument("out")
    args = parser.parse_args()
    torch.manual_seed(7)
    if args.fixture:
        model = teacher_model.Teacher(vocab=96, dim=128, kv_dim=64, ffn_dim=96, layers=2)
        with torch.no_grad():
            for p in model.parameters():
                p.copy_(torch.randn_like(p) * (0.3 if p.dim() > 1 else 0.1) + (1.0 if p.dim() == 1 else 0.0))
            model.output_bias.normal_(0.0, 0.5)
        teacher_model.export(model, args.fixture)
        unscaled = teacher_model.load_exported(args.fixture)
        data = pathlib.Path(args.fixture).read_bytes()
        pathlib.Path(args.fixture).write_bytes(teacher_model.fold_score_scale(data, FIXTURE_SCALE))
        path, scale = args.fixture, FIXTURE_SCALE
    else:
        path, scale = args.model, 1.0
        unscaled = teacher_model.load_exported(path)
    model = teacher_model.load_exported(path)
    rng = random.Random(11)
    results = []
    with torch.no_grad():
        for case in cases(model.vocab, rng):
            stats = [[scale * v for v in unscaled.candidate_stats(case["context"], c)] for c in case["candidates"]]
            folded = [model.candidate_stats(case["context"], c) for c in case["candidates"]]
            for want, got in zip(stats, folded):
                for w, g in zip(want, got):
                    if abs(w - g) > 1e-4 * max(1.0, abs(w)):
                        sys.exit(f"the folded file scores {g}, the scaled model {w}")
            results.append(dict(case, stats=stats))
    pathlib.Path(args.out).write_text(json.dumps({"model": os.path.basename(path), "cases": results}) + "\n")


if __name__ == "__main__":
    main()
