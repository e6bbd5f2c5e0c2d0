#!/usr/bin/python3
"""The key-recovery chooser's figures on recorded requests: how often the
intended word comes first for a mistyped code, and how often a correctly
typed code whose first candidate was already right is changed.

    /usr/bin/python3 tools/training/chooser_figures.py DECISION.tsv EXAMPLES.jsonl [--json OUT]

EXAMPLES.jsonl is what `vexo-chooser-examples record` wrote (on held-out
text, with --neighbour-only, as the evaluation mistypes), DECISION.tsv what
`vexo-chooser-examples trace` wrote for it with the chooser being measured.
A request the chooser accepts shows its best text first; any other shows
Rime's first candidate. Rates come with Wilson's 95% interval, as the
evaluation's do.
"""

import argparse
import csv
import json
import math
import pathlib


def rate(hits, total):
    if total == 0:
        return {"hits": 0, "total": 0, "percent": 0.0, "low95": 0.0, "high95": 0.0}
    z, p = 1.96, hits / total
    centre = (p + z * z / (2 * total)) / (1 + z * z / total)
    half = z * math.sqrt(p * (1 - p) / total + z * z / (4 * total * total)) / (1 + z * z / total)
    return {"hits": hits, "total": total, "percent": 100 * p,
            "low95": 100 * max(0.0, centre - half), "high95": 100 * min(1.0, centre + half)}


def figures(decisions, examples):
    counts = {layout: {"typo": 0, "typoFirst": 0, "rimeRight": 0, "changed": 0} for layout in ("full", "xiaohe")}
    for number, e in enumerate(examples, 1):
        # The request's fifth field: Rime's first candidates, the first one first.
        shown = e["line"].split("\t")[4].split("\x1f")[0]
        d = decisions.get(number)
        accepted = d is not None and d["accept"] == "1"
        best_meant = d is not None and d["bestIsIntended"] == "1"
        c = counts[e["layout"]]
        if e["kind"] == "right":
            if shown == e["word"]:
                c["rimeRight"] += 1
                c["changed"] += accepted and not best_meant
        else:
            c["typo"] += 1
            c["typoFirst"] += best_meant if accepted else shown == e["word"]
    return {layout: {"typoIntendedFirst": rate(c["typoFirst"], c["typo"]),
                     "rightChanged": rate(c["changed"], c["rimeRight"])} for layout, c in counts.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("decisions")
    parser.add_argument("examples")
    parser.add_argument("--json")
    args = parser.parse_args()
    with open(args.decisions, newline="") as f:
        decisions = {int(row["example"]): row for row in csv.DictReader(f, delimiter="\t")}
    with open(args.examples) as f:
        examples = [json.loads(line) for line in f if line.strip()]
    result = figures(decisions, examples)
    for layout, r in result.items():
        t, c = r["typoIntendedFirst"], r["rightChanged"]
        print(f"{layout}: one key error, intended first {t['percent']:.1f}% ({t['hits']}/{t['total']}); "
              f"correct codes changed {c['percent']:.1f}% ({c['hits']}/{c['total']})")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(result, indent=1) + "\n")


if __name__ == "__main__":
    main()
