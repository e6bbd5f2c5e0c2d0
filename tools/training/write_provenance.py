#!/usr/bin/python3
"""Writes the provenance of the trained models (vexo_companion/resources/Models/PROVENANCE.md)
from what the tools recorded: the corpus's sources (build_corpus.py's
sources.json), each training's summary (<model>.training.json) and the
evaluation command's figures per held-out source (its --json output).

    /usr/bin/python3 tools/training/write_provenance.py --sources CORPUS/sources.json \\
        --training ContextTeacher.bin.training.json [--training PinyinDecoder.bin.training.json] \\
        --evaluation NAME=figures.json ... [--shipped FILE ...] [--overlap CORPUS/overlap.json] \\
        [--score-scale scale.json] [--chooser-heldout LABEL=figures.json ...] [--note TEXT ...] OUT.md

--chooser-heldout takes chooser_figures.py's --json output, one per chooser
measured (the hand-set values, the fitted ones).
"""

import argparse
import json
import pathlib
import subprocess


def package_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True).stdout


def rate(r):
    text = f"{r['percent']:.1f}% ({r['hits']}/{r['total']}"
    if "low95" in r:
        text += f"; 95% {r['low95']:.1f}-{r['high95']:.1f}"
    return text + ")"


def against_rime(w):
    return f"+{w['madeRight']} / -{w['madeWrong']}" if "madeRight" in w else "-"


def resumed_from(training):
    """The lines saying which earlier run a training went on from, oldest last."""
    earlier = training.get("resumedFrom")
    if earlier is None:
        return []
    if isinstance(earlier, str):
        return [f"- went on from `{earlier}`"]
    return [f"- went on from the weights of `{earlier['command']}` (seed {earlier['seed']}, {earlier['steps']} steps, "
            f"{earlier['minutes']} minutes)", *resumed_from(earlier)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sources", required=True)
    parser.add_argument("--training", action="append", default=[])
    parser.add_argument("--evaluation", action="append", default=[])
    parser.add_argument("--shipped", action="append", default=[])
    parser.add_argument("--chooser-heldout", action="append", default=[])
    parser.add_argument("--overlap")
    parser.add_argument("--chooser", action="store_true", help="how the chooser's values were fitted")
    parser.add_argument("--score-scale")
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
        if s.get("trainedOnly"):
            held = (f"trained only, nothing held out; {s['sentences'] - s['sentencesKept']} of {s['sentences']} "
                    f"sentences dropped as sharing held-out or left-out text, {s['hanCharactersKept']} characters "
                    "trained on")
            documents = f"{s['documents']} sampled sentences" if s.get("sampled") else s["documents"]
            lines.append(f"| {name} | {s['package']} | {s['version']} | {', '.join(s['licences'])} | {documents} | "
                         f"{s['hanCharacters']} | {held} |")
            continue
        held = ("left out whole, never trained on" if s.get("leftOut") else
                f"{s['heldOutDocuments']}, {s['heldOutHanCharacters']}")
        if "heldOutHanCharactersKept" in s:
            held += f"; {s['heldOutHanCharactersKept']} characters after deduplication"
        lines.append(f"| {name} | {s['package']} | {s['version']} | {', '.join(s['licences'])} | {s['documents']} | "
                     f"{s['hanCharacters']} | {held} |")
    lines += ["", "Also read: Rime's data, `rime-essay` " + package_version("rime-essay") +
              " (essay.txt: word frequencies, LGPL-3; the teacher's everyday words and the reader's segmentation) and `rime-data-luna-pinyin` " +
              package_version("rime-data-luna-pinyin") +
              " (luna_pinyin.dict.yaml: readings, LGPL-3), through `vexo-readings` and `vexo-modelgen`; " +
              ("jieba's dictionary, `python3-jieba` " + package_version("python3-jieba") +
               " (dict.txt: word frequencies, Expat; more of the teacher's everyday words); "
               if package_version("python3-jieba") else "") + "OpenCC " +
              package_version("opencc") + " (t2s) folds text to Simplified; PyTorch `python3-torch` " +
              package_version("python3-torch") + " trains.", ""]
    lines += ["Held-out documents: per source, the documents sorted by the SHA-1 of their path, the first of them up to a "
              "tenth of the source's characters; none of their text is trained on.", ""]
    if args.overlap:
        overlap = json.loads(pathlib.Path(args.overlap).read_text())
        lines += ["Documents repeat each other within and across sources, so the held-out text is deduplicated against "
                  "the training text of all sources: a held-out sentence is dropped when the training text holds it as a "
                  "sentence or holds any run of 10 of its Han characters (`build_corpus.py`). Held-out text found word "
                  "for word in the training text, before and after:", "",
                  "| source | sentences kept | clauses of 10-32 characters: before | after | clauses of 4-32: before | "
                  "after | characters in a shared run of 10: before | after |",
                  "|---|---|---|---|---|---|---|---|"]

        def share(x):
            return f"{x['percent']:.1f}% ({x['found']}/{x['of']})"
        for name, o in overlap.items():
            b, a = o["before"], o["after"]
            lines.append(f"| {name} | {o['sentencesKept']} of {o['sentences']} | {share(b['clauses10to32'])} | "
                         f"{share(a['clauses10to32'])} | {share(b['clauses4to32'])} | {share(a['clauses4to32'])} | "
                         f"{share(b['hanCharactersInSharedRuns'])} | {share(a['hanCharactersInSharedRuns'])} |")
        lines += ["", "Clauses of 4-9 characters still found are common phrases (no run of 10 is shared).", ""]
    for path in args.training:
        t = json.loads(pathlib.Path(path).read_text())
        name = pathlib.Path(path).name.replace(".training.json", "")
        lines += [f"## {name}", "", f"- command: `{t['command']}`", f"- seed: {t['seed']}",
                  f"- shape: {json.dumps(t['shape'])}", f"- steps: {t['steps']}, {t['minutes']} minutes on "
                  + (f"{t['threads']} threads" if t.get("threads", 1) > 1 else "one core"),
                  *resumed_from(t),
                  "- held-out cross-entropy after 8-bit export, nats per character" +
                  (f" ({t['heldOutNote']})" if "heldOutNote" in t else "") + ": " +
                  ", ".join(f"{k} {v:.3f}" for k, v in t["heldOutNatsPerCharacter"].items()), ""]
    if args.score_scale:
        c = json.loads(pathlib.Path(args.score_scale).read_text())
        chosen = c["chosen"]
        lines += ["## The teacher's score scale", "",
                  f"The shipped teacher's token scores are multiplied by {chosen} (a temperature of {1 / chosen:.2f} on "
                  "its output layer), folded into its final-norm weight and output bias by "
                  "`tools/training/fit_score_scale.py` (the file format and the 8-bit matrices are unchanged; "
                  "TeacherExportTest proves the fold against PyTorch). The reranking's fixed margin then asks for a "
                  "larger difference of the model's own scores. Fitted on the reranking requests of the held-out "
                  "documents (`vexo-evaluate-models --requests`, both layouts, words of 2-8 characters): the scale "
                  f"with most right promotions less wrong ones where promotions are right at least {c['ratio']:g} times "
                  "as often as wrong, and on every held-out text more often right than wrong, moving at "
                  f"most {c['changedPercent']:g}% of the words Rime had right; the left-out text is only reported. "
                  "Promotions made right / made wrong:", "",
                  "| scale | held-out (fitting) | " + " | ".join(pathlib.Path(f).name.split(".")[0] for f in
                                                             c["fit"] + c["check"]) + " |",
                  "|---|---|" + "---|" * len(c["fit"] + c["check"])]
        for scale, row in c["table"].items():
            if float(scale) != chosen and (round(float(scale) * 100) % 10 or float(scale) > 1.5):
                continue
            mark = " (chosen)" if float(scale) == chosen else ""
            lines.append(f"| {scale}{mark} | +{row['fit']['madeRight']} / -{row['fit']['madeWrong']} | " +
                         " | ".join(f"+{t['madeRight']} / -{t['madeWrong']}" for t in row["files"].values()) + " |")
        lines.append("")
    if args.chooser or args.chooser_heldout:
        lines += ["## The key-recovery chooser's values", "",
                  "The ranking network (`modelengine/src/keyrec/KeyRecoveryRankingNetwork.cpp`) and the decision model "
                  "(`KeyRecoveryDecisionModel.cpp`) are fitted on the chooser's real choices: words of 2-8 characters "
                  "and whole clauses of 4-16 characters from the training text, typed correctly and with one error (a "
                  "neighbouring key, an extra key, a missing key, two keys swapped) in full pinyin and Xiaohe through "
                  "librime with the models filter, each request traced through the engine with the shipped teacher "
                  "(its score scale folded in). The choices made for correctly typed codes weigh as much, together, as "
                  "those made for typing errors, in both fits. The teacher's scores are among the chooser's inputs, so the "
                  "values are fitted again whenever the teacher or its scale changes: values fitted on another teacher "
                  "rewrite correctly typed codes.", "",
                  "1. `vexo-chooser-examples record train.tsv words.jsonl --words 2500` (seed 20240603, the default) and "
                  "`vexo-chooser-examples record train.tsv clauses.jsonl --clauses 600 --seed 20240605` on the corpus's "
                  "train.tsv, the two files joined (words first) as examples.jsonl (a request the engine answers after the "
                  "filter's limit is not recorded, so a rerun on a loaded machine may differ by a few lines);",
                  "2. `vexo-chooser-examples trace examples.jsonl ranking.tsv decision.tsv --models DIR` with the "
                  "values shipped before and DIR the staged models with the scaled teacher;",
                  "3. `tools/training/fit_ranking_network.py ranking.tsv modelengine/src/keyrec/KeyRecoveryRankingNetwork.cpp` "
                  "(seed 20240604, 400 epochs, one thread);",
                  "4. rebuilt, `vexo-chooser-examples trace examples.jsonl ranking.tsv "
                  "tests/data/modelengine/chooser-decisions.tsv --models DIR`;",
                  "5. `vexo-fit-decision-model --traced tests/data/modelengine/chooser-decisions.tsv` prints the decision "
                  "model's tables (deterministic; DecisionModelFitTest refits them bit for bit).", ""]
    if args.chooser_heldout:
        lines += ["Held out: `vexo-chooser-examples record heldout.tsv heldout.jsonl --words 600 --neighbour-only` and "
                  "`... --clauses 300 --neighbour-only` on the held-out sources' corpus lines (heldout-*.tsv joined), "
                  "traced with each chooser, counted by `tools/training/chooser_figures.py`:", "",
                  "| chooser | one key error, intended first: full pinyin | Xiaohe | correct codes changed: full pinyin | Xiaohe |",
                  "|---|---|---|---|---|"]
        for item in args.chooser_heldout:
            label, path = item.split("=", 1)
            c = json.loads(pathlib.Path(path).read_text())
            lines.append(f"| {label} | {rate(c['full']['typoIntendedFirst'])} | {rate(c['xiaohe']['typoIntendedFirst'])} | "
                         f"{rate(c['full']['rightChanged'])} | {rate(c['xiaohe']['rightChanged'])} |")
        lines.append("")
    if args.evaluation:
        lines += ["## Held-out figures (`vexo-evaluate-models`)", "",
                  "Both features on, against Rime alone, per text and layout (full pinyin / Xiaohe); typing errors of "
                  "all four kinds, one per word, typed in context:", "",
                  "| text | words first right: Rime alone -> both on | correct words changed, both on | "
                  "clauses 4-16 right: Rime -> models on | typing error, intended first |",
                  "|---|---|---|---|---|"]

        def pair(e, get):
            return " / ".join(get(e[layout]) for layout in ("full", "xiaohe"))
        for item in args.evaluation:
            name, path = item.split("=", 1)
            e = json.loads(pathlib.Path(path).read_text())
            words = pair(e, lambda l: f"{l['words']['rime alone']['right']['percent']:.1f} -> "
                                      f"{l['words']['both on']['right']['percent']:.1f}%")
            changed = pair(e, lambda l: f"{l['words']['both on']['changedWrongly']['percent']:.2f}%")
            clauses = pair(e, lambda l: f"{l['sentences']['rimeFirst']['percent']:.1f} -> "
                                        f"{l['sentences']['shownFirstModelsOn']['percent']:.1f}%")
            typos = pair(e, lambda l: f"{l['typos']['bothOn']['percent']:.1f}%")
            lines.append(f"| {name} | {words} | {changed} | {clauses} | {typos} |")
        lines.append("")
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
            for setting in ("reranking on", "typo recovery on", "both on"):
                if "moved" in e["full"]["words"][setting]:
                    lines.append(f"| words whose first candidate moved: {setting} | "
                                 f"{rate(e['full']['words'][setting]['moved'])} | "
                                 f"{rate(e['xiaohe']['words'][setting]['moved'])} |")
            for setting in ("reranking on", "typo recovery on", "both on"):
                lines.append(f"| words made right / made wrong against Rime alone: {setting} | "
                             f"{against_rime(e['full']['words'][setting])} | "
                             f"{against_rime(e['xiaohe']['words'][setting])} |")
            for key, label in (("rimeFirst", "clauses 4-16: Rime's first candidate"),
                               ("decoded", "clauses 4-16: decoded sentence"),
                               ("shownFirstModelsOn", "clauses 4-16: first shown, models on")):
                lines.append(f"| {label} | {rate(e['full']['sentences'][key])} | {rate(e['xiaohe']['sentences'][key])} |")
            for key, label in (("off", "one typing error, in context: intended first, Rime alone"),
                               ("on", "one typing error, in context: intended first, typo recovery on"),
                               ("bothOn", "one typing error, in context: intended first, both on")):
                if key in e["full"]["typos"]:
                    lines.append(f"| {label} | {rate(e['full']['typos'][key])} | {rate(e['xiaohe']['typos'][key])} |")
            for kind, figures in e["full"].get("typosByKind", {}).items():
                lines.append(f"| ... of which {kind}, both on | {rate(figures['bothOn'])} | "
                             f"{rate(e['xiaohe']['typosByKind'][kind]['bothOn'])} |")
            s = e["speed"]
            cpu = (f"; processor time p50 {s['cpuP50']:.2f} ms, p99 {s['cpuP99']:.2f} ms" if "cpuP99" in s else "")
            lines += ["", f"\"E\" replayed: p50 {s['p50']:.2f} ms, p99 {s['p99']:.2f} ms{cpu} "
                      f"({'one core' if s['oneCore'] else 'all cores'}; kernels: dot {s['dot']}, matrix {s['matrix']}).", ""]
    lines += [f"{note}" for note in args.note]
    pathlib.Path(args.out).write_text("\n".join(lines).rstrip() + "\n")


if __name__ == "__main__":
    main()
