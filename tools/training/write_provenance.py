#!/usr/bin/python3
"""Writes the provenance of the trained models (vexo_companion/resources/Models/PROVENANCE.md)
from what the tools recorded: the corpus's sources (build_corpus.py's
sources.json), each training's summary (<model>.training.json) and the
evaluation command's figures per held-out source (its --json output).

    /usr/bin/python3 tools/training/write_provenance.py --sources CORPUS/sources.json \\
        --training ContextTeacher.bin.training.json [--training PinyinDecoder.bin.training.json] \\
        --evaluation NAME=figures.json ... [--shipped FILE ...] OUT.md
"""

import argparse
import json
import pathlib
import subprocess


def package_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True).stdout


def rate(r):
    return f"{r['percent']:.1f}% ({r['hits']}/{r['total']})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sources", required=True)
    parser.add_argument("--training", action="append", default=[])
    parser.add_argument("--evaluation", action="append", default=[])
    parser.add_argument("--shipped", action="append", default=[])
    parser.add_argument("--note", action="append", default=[])
    parser.add_argument("out")
    args = parser.parse_args()
    sources = json.loads(pathlib.Path(args.sources).read_text())
    lines = ["# Trained models: provenance and held-out figures", "",
             "Written by `tools/training/write_provenance.py`; the numbers come from the tools' own records.", ""]
    lines += ["## Shipped", ""] + [f"- `{name}`" for name in args.shipped] + [""]
    lines += ["## Training text (Debian packages)", "",
              "| source | package | version | licences (debian/copyright) | documents | Han characters | held out (documents, characters) |",
              "|---|---|---|---|---|---|---|"]
    for name, s in sources.items():
        lines.append(f"| {name} | {s['package']} | {s['version']} | {', '.join(s['licences'])} | {s['documents']} | "
                     f"{s['hanCharacters']} | {s['heldOutDocuments']}, {s['heldOutHanCharacters']} |")
    lines += ["", "Also read: Rime's data, `rime-essay` " + package_version("rime-essay") +
              " (essay.txt: word frequencies, LGPL-3; the teacher's everyday words and the reader's segmentation) and `rime-data-luna-pinyin` " +
              package_version("rime-data-luna-pinyin") +
              " (luna_pinyin.dict.yaml: readings, LGPL-3), through `vexo-readings` and `vexo-modelgen`; OpenCC " +
              package_version("opencc") + " (t2s) folds text to Simplified; PyTorch `python3-torch` " +
              package_version("python3-torch") + " trains.", ""]
    lines += ["Held-out documents: per source, the documents sorted by the SHA-1 of their path, the first of them up to a "
              "tenth of the source's characters; none of their text is trained on.", ""]
    for path in args.training:
        t = json.loads(pathlib.Path(path).read_text())
        name = pathlib.Path(path).name.replace(".training.json", "")
        lines += [f"## {name}", "", f"- command: `{t['command']}`", f"- seed: {t['seed']}",
                  f"- shape: {json.dumps(t['shape'])}", f"- steps: {t['steps']}, {t['minutes']} minutes on one core",
                  "- held-out cross-entropy after 8-bit export, nats per character: " +
                  ", ".join(f"{k} {v:.3f}" for k, v in t["heldOutNatsPerCharacter"].items()), ""]
    if args.evaluation:
        lines += ["## Held-out figures (`vexo-evaluate-models`)", ""]
        for item in args.evaluation:
            name, path = item.split("=", 1)
            e = json.loads(pathlib.Path(path).read_text())
            lines += [f"### {name} ({e['clauses']} clauses)", "",
                      "| | full pinyin | Xiaohe |", "|---|---|---|"]
            for setting in ("rime alone", "reranking on", "typo recovery on", "both on"):
                lines.append(f"| words, first right: {setting} | {rate(e['full']['words'][setting]['right'])} | "
                             f"{rate(e['xiaohe']['words'][setting]['right'])} |")
            for setting in ("reranking on", "typo recovery on", "both on"):
                lines.append(f"| words right under Rime alone but changed: {setting} | "
                             f"{rate(e['full']['words'][setting]['changedWrongly'])} | "
                             f"{rate(e['xiaohe']['words'][setting]['changedWrongly'])} |")
            for key, label in (("rimeFirst", "clauses 4-16: Rime's first candidate"),
                               ("decoded", "clauses 4-16: decoded sentence"),
                               ("shownFirstModelsOn", "clauses 4-16: first shown, models on")):
                lines.append(f"| {label} | {rate(e['full']['sentences'][key])} | {rate(e['xiaohe']['sentences'][key])} |")
            for key, label in (("off", "one key error: intended first, typo recovery off"),
                               ("on", "one key error: intended first, typo recovery on")):
                lines.append(f"| {label} | {rate(e['full']['typos'][key])} | {rate(e['xiaohe']['typos'][key])} |")
            s = e["speed"]
            lines += ["", f"\"E\" answered in p50 {s['p50']:.2f} ms, p99 {s['p99']:.2f} ms "
                      f"({'one core' if s['oneCore'] else 'all cores'}; kernels: dot {s['dot']}, matrix {s['matrix']}).", ""]
    lines += [f"{note}" for note in args.note]
    pathlib.Path(args.out).write_text("\n".join(lines).rstrip() + "\n")


if __name__ == "__main__":
    main()
