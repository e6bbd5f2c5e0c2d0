#!/usr/bin/python3
"""Fits the scale of the teacher's token scores (a temperature on its output
layer) on held-out text, so that the reranking's promotions are right far
more often than wrong, and writes the teacher with the scale folded in.

    /usr/bin/python3 tools/training/fit_score_scale.py --model ContextTeacher.bin \\
        --fit heldout-*.requests.jsonl [--check leftout-*.requests.jsonl] [--out SCALED.bin] [--json OUT]

The requests are what `vexo-evaluate-models --requests` wrote: for every
word typed with reranking on, the filter's last "E" request for its code
(the context and Rime's page) and the word meant. Each is decided here as
the engine decides it (the same-length Chinese offers of the page, the last
run of at most 8 Chinese characters of the context, the mean token score of
each offer, a native-rank penalty of 0.65 x log1p(rank) and a margin of
0.65) for every scale of a grid; a promotion is right when it brings the
word meant to the front, wrong when it moves it away. Words of 2-8
characters count, as in the evaluation's figures.

The scale chosen is the one with the most right promotions less wrong ones
on the fitting requests, among those where promotions on the fitting
requests are right at least --ratio times as often as wrong and, on every
fitting file, more often right than wrong, moving at most --changed percent
of the words Rime had right. The --check files are only reported. Scores scale linearly, so a scale below 1
makes the fixed margin harder to reach.
"""

import argparse
import json
import math
import os
import pathlib
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import torch  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import teacher_model  # noqa: E402

START, UNKNOWN = 2, 1
MARGIN = 0.65
GRID = [round(0.05 * k, 2) for k in range(2, 41)]


def chinese(c):
    return "\u3400" <= c <= "\u9fff"


def tail_of(context):
    start = len(context)
    while start > 0 and len(context) - start < 8 and chinese(context[start - 1]):
        start -= 1
    return context[start:]


def offers_of(candidates):
    if not candidates or not candidates[0] or len(candidates[0]) > 32 or not any(map(chinese, candidates[0])):
        return []
    n, offers, taken = len(candidates[0]), [(0, candidates[0])], {candidates[0]}
    for rank, text in enumerate(candidates[1:], 1):
        if len(offers) == 8:
            break
        if len(text) == n and any(map(chinese, text)) and text not in taken:
            offers.append((rank, text))
            taken.add(text)
    return offers


def read_pages(paths, ids):
    pages = []
    for path in paths:
        for line in pathlib.Path(path).read_text().splitlines():
            record = json.loads(line)
            fields = record["line"].split("\t")
            if len(fields) < 5:
                continue
            tail, offers = tail_of(fields[3]), offers_of(fields[4].split("\x1f") if fields[4] else [])
            if not tail or len(offers) < 2:
                # The engine asks the teacher nothing: Rime's order stays.
                pages.append({"file": path, "word": record["word"], "offers": offers[:1], "scores": [0.0]})
                continue
            pages.append({"file": path, "word": record["word"], "offers": offers,
                          "context": [START] + [ids.get(c, UNKNOWN) for c in tail]})
    return pages


@torch.no_grad()
def mean_scores(model, context, candidates):
    batch = torch.tensor([context + c[:-1] for c in candidates])
    logits = model(batch)
    at = len(context) - 1
    out = []
    for row, c in enumerate(candidates):
        out.append(sum(logits[row, at + k, t].item() for k, t in enumerate(c)) / len(c))
    return out


def decide(page, scale):
    """The offer index the engine would put first (0: none moved)."""
    s, offers = page["scores"], page["offers"]
    if len(offers) < 2:
        return 0
    best, chosen = scale * s[0], 0
    for i in range(1, len(offers)):
        v = scale * s[i] - MARGIN * math.log1p(offers[i][0])
        if v > best:
            best, chosen = v, i
    return chosen if chosen > 0 and best - scale * s[0] >= MARGIN else 0


def tally(pages, scale):
    t = {"words": 0, "rimeRight": 0, "madeRight": 0, "madeWrong": 0, "wrongEitherWay": 0}
    for page in pages:
        if len(page["word"]) < 2:
            continue  # the figures count words of 2-8 characters
        t["words"] += 1
        first = page["offers"][0][1] if page["offers"] else ""
        t["rimeRight"] += first == page["word"]
        chosen = decide(page, scale)
        if chosen == 0:
            continue
        now = page["offers"][chosen][1]
        if first == page["word"]:
            t["madeWrong"] += 1
        elif now == page["word"]:
            t["madeRight"] += 1
        else:
            t["wrongEitherWay"] += 1
    return t


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", required=True)
    parser.add_argument("--vocabulary", default="build/vexo_companion/share/vexo-companion/resources/Models/"
                                                "ContextTeacher.vocab.json")
    parser.add_argument("--fit", nargs="+", required=True)
    parser.add_argument("--check", nargs="*", default=[])
    parser.add_argument("--ratio", type=float, default=4.0)
    parser.add_argument("--changed", type=float, default=0.5, help="percent of the words Rime had right")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--out")
    parser.add_argument("--json")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    tokens = json.loads(pathlib.Path(args.vocabulary).read_text())["tokens"]
    ids = {text: i for i, text in enumerate(tokens) if len(text) == 1}
    model = teacher_model.load_exported(args.model)
    model.eval()
    files = args.fit + args.check
    pages = read_pages(files, ids)
    scored = {}  # the two layouts mostly show the same pages
    for page in pages:
        if "scores" not in page:
            key = (tuple(page["context"]), tuple(text for _, text in page["offers"]))
            if key not in scored:
                cands = [[ids.get(c, UNKNOWN) for c in text] for _, text in page["offers"]]
                scored[key] = mean_scores(model, page["context"], cands)
            page["scores"] = scored[key]

    table = {}
    for scale in GRID:
        per_file = {f: tally([p for p in pages if p["file"] == f], scale) for f in files}
        fit = {k: sum(per_file[f][k] for f in args.fit) for k in per_file[args.fit[0]]}
        ok = fit["madeRight"] >= args.ratio * fit["madeWrong"] and all(
            per_file[f]["madeRight"] > per_file[f]["madeWrong"] and
            100 * per_file[f]["madeWrong"] <= args.changed * max(per_file[f]["rimeRight"], 1) for f in args.fit)
        table[scale] = {"fit": fit, "files": per_file, "acceptable": ok}
        print(f"scale {scale:.2f}: fitting text +{fit['madeRight']} / -{fit['madeWrong']} "
              f"(wrong either way {fit['wrongEitherWay']}); "
              + "; ".join(f"{pathlib.Path(f).name.split('.')[0]} +{t['madeRight']}/-{t['madeWrong']}"
                          for f, t in per_file.items()) + ("" if ok else "  (not acceptable)"), flush=True)
    acceptable = [s for s in GRID if table[s]["acceptable"]]
    if not acceptable:
        sys.exit("no scale keeps promotions right often enough on every file")
    best = max(acceptable, key=lambda s: (table[s]["fit"]["madeRight"] - table[s]["fit"]["madeWrong"], -s))
    print(f"chosen scale: {best}")
    if args.out:
        data = pathlib.Path(args.model).read_bytes()
        pathlib.Path(args.out).write_bytes(teacher_model.fold_score_scale(data, best))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"model": args.model, "chosen": best, "ratio": args.ratio,
                                                        "changedPercent": args.changed, "fit": args.fit,
                                                        "check": args.check,
                                                        "table": {str(k): v for k, v in table.items()}},
                                                       indent=1) + "\n")


if __name__ == "__main__":
    main()
