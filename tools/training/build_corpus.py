#!/usr/bin/python3
"""Builds the models' training and held-out text from Debian packages.

    /usr/bin/python3 tools/training/build_corpus.py --readings build/tools/modelgen/vexo-readings OUT
        [--leave-out SOURCE] [--sampled-characters N]

Sources (installed by `scripts/install-deps --training`):
  libreoffice-help-zh-cn  /usr/share/libreoffice/help/zh-CN/**/*.html
  manpages-zh             /usr/share/man/zh_CN/man*/*.gz
  debian-reference-zh-cn  /usr/share/debian-reference/*.zh-cn.html
Left out of training, whole (text the models never saw):
  debian-handbook         /usr/share/doc/debian-handbook/html/zh-CN/*.html
--leave-out moves one trained source to the left-out ones, for measuring a
teacher trained without it.
Trained only, whole (nothing of them is held out; they give the teacher
general Chinese and more prose):
  open-gram               sentences sampled from sunpinyin-data's open-gram
                          trigram model (ngram_text.py), everyday Chinese
  gimp-help               gimp-help-zh-cn        /usr/share/gimp/2.0/help/zh_CN/*.html
  debian-edu-doc          debian-edu-doc-zh-cn   /usr/share/doc/debian-edu-doc-zh-cn/*.html
  debian-faq              debian-faq-zh-cn       /usr/share/doc/debian/FAQ/zh-cn/*.html
  kicad-doc               kicad-doc-zh           /usr/share/doc/kicad/help/zh/*.html
  lilypond-doc            lilypond-doc-html-zh   /usr/share/doc/lilypond/html/**/*.zh.html
  libreoffice-help-zh-tw  libreoffice-help-zh-tw /usr/share/libreoffice/help/zh-TW/**/*.html,
                          less the pages held out of libreoffice-help (the
                          same page in the other script)

Each source is cut into documents (one help page, one manual page, one
chapter), every text normalised to Simplified characters with OpenCC's
t2s, and documents are split into train and held-out by a fixed rule: the
documents sorted by the SHA-1 of their path, the first of them up to a
tenth of the source's characters held out. Nothing of a held-out document
is trained on.

Documents repeat each other (help pages share paragraphs, manual pages
share option texts), within a source and across sources, so the held-out
text is deduplicated against the training text of every source: a
held-out sentence is dropped when it appears in the training text as a
sentence, or when any run of 10 Han characters of it does. The held-out
side gives way, not the training side, so that a teacher trained on the
same documents before is measured honestly too. The trained-only sources
give way instead: a sentence of theirs is dropped when it is a sentence of
the held-out or left-out text or holds a run of 10 of its Han characters,
so that the held-out text stays the same whatever they add. overlap.json
records, per source, how much of the held-out text the training text (all
of it) held before and after.

Writes into OUT:
  train.tsv              one clause (a run of Han characters) per line, with
  heldout-<source>.tsv   its readings from vexo-readings (text, words, full
  leftout-<source>.tsv   pinyin, Xiaohe; see tools/modelgen/ReadingsMain.cpp)
  train-general.txt      the trained-only sources' clauses, one a line (text
                         only: the teacher reads it, the reading tools do not)
  heldout-<source>.txt   the held-out (left-out) sentences as plain text,
  leftout-<source>.txt   one paragraph a line, for the evaluation command
  sources.json           every source's package, version, licence, documents
                         and characters, for the provenance file
  overlap.json           the held-out text found in the training text,
                         before and after deduplication
"""

import argparse
import gzip
import hashlib
import html.parser
import json
import pathlib
import re
import subprocess
import sys

SOURCES = {
    "libreoffice-help": ("libreoffice-help-zh-cn", "/usr/share/libreoffice/help/zh-CN", "**/*.html"),
    "manpages": ("manpages-zh", "/usr/share/man/zh_CN", "man*/*.gz"),
    "debian-reference": ("debian-reference-zh-cn", "/usr/share/debian-reference", "*.zh-cn.html"),
}
LEFT_OUT = {
    "debian-handbook": ("debian-handbook", "/usr/share/doc/debian-handbook/html/zh-CN", "*.html"),
}
GENERAL = {
    "gimp-help": ("gimp-help-zh-cn", "/usr/share/gimp/2.0/help/zh_CN", "*.html"),
    "debian-edu-doc": ("debian-edu-doc-zh-cn", "/usr/share/doc/debian-edu-doc-zh-cn", "*.html"),
    "debian-faq": ("debian-faq-zh-cn", "/usr/share/doc/debian/FAQ/zh-cn", "*.html"),
    "kicad-doc": ("kicad-doc-zh", "/usr/share/doc/kicad/help/zh", "*.html"),
    "lilypond-doc": ("lilypond-doc-html-zh", "/usr/share/doc/lilypond/html", "**/*.zh.html"),
    "libreoffice-help-zh-tw": ("libreoffice-help-zh-tw", "/usr/share/libreoffice/help/zh-TW", "**/*.html"),
}
# A trained-only source that is the same pages as a held-out one, in the other script.
SAME_PAGES = {"libreoffice-help-zh-tw": "libreoffice-help"}
SAMPLED = ("open-gram", "sunpinyin-data")
SAMPLING_SEED = 20240610
HELD_OUT_SHARE = 0.1
SEPARATOR = "\n@@vexo-document@@\n"
HAN_RUN = re.compile("[\u3400-\u9fff]+")


class TextOf(html.parser.HTMLParser):
    """The visible text of an HTML page, a line per block."""

    def __init__(self):
        super().__init__()
        self.parts, self.skip = [], 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self.skip += 1
        elif tag in ("p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "pre", "td", "dt", "dd"):
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in ("script", "style") and self.skip:
            self.skip -= 1

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


def html_text(path):
    parser = TextOf()
    parser.feed(path.read_text(encoding="utf-8", errors="replace"))
    return "".join(parser.parts)


ROFF_ESCAPE = re.compile(r"\\(f[BIRP]|f\(..|\(..|\*.|s[-+]?\d|[-&e/,|^ ])")


def roff_text(path):
    raw = gzip.open(path).read()
    for encoding in ("utf-8", "gb18030"):
        try:
            text = raw.decode(encoding)
            break
        except UnicodeDecodeError:
            continue
    else:
        return ""
    lines = []
    for line in text.splitlines():
        if line.startswith(".") or line.startswith("'"):
            # Requests carry text only in headings (.SH, .SS, .TP labels).
            if line[:3] in (".SH", ".SS"):
                lines.append(line[3:].strip().strip('"'))
            continue
        lines.append(ROFF_ESCAPE.sub("", line))
    return "\n".join(lines)


def documents(source):
    _, root, pattern = {**SOURCES, **LEFT_OUT, **GENERAL}[source]
    read = roff_text if source == "manpages" else html_text
    for path in sorted(pathlib.Path(root).glob(pattern)):
        yield str(path.relative_to(root)), read(path)


def simplified(texts):
    """Texts through OpenCC's t2s, in one run, parted by a line OpenCC leaves alone."""
    if not texts:
        return []
    joined = SEPARATOR.join(texts)
    out = subprocess.run(["opencc", "-c", "t2s.json"], input=joined.encode(), capture_output=True, check=True)
    result = out.stdout.decode().split(SEPARATOR)
    if len(result) != len(texts):
        sys.exit("opencc changed the number of texts")
    return result


FREE_FORM_LICENCES = (
    ("Creative Commons Attribution-Share Alike 3.0", "CC-BY-SA-3.0"),
    ("Permission is granted to copy and distribute modified versions of this document",
     "verbatim and modified copies permitted, with this notice"),
)


def package_facts(package):
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                             check=True).stdout
    copyright_text = pathlib.Path(f"/usr/share/doc/{package}/copyright").read_text(errors="replace")
    licences = sorted(set(m.strip() for m in re.findall(r"^License:[ \t]*(\S.*)$", copyright_text, re.M)))
    if not licences:
        # Not machine-readable: name the licence its text states.
        folded = " ".join(copyright_text.split())
        licences = [name for phrase, name in FREE_FORM_LICENCES if phrase in folded] or ["see debian/copyright"]
    return {"package": package, "version": version, "licences": licences,
            "copyright": f"/usr/share/doc/{package}/copyright"}


def annotate(readings_tool, clauses):
    out = subprocess.run([readings_tool], input="\n".join(clauses) + "\n", capture_output=True, text=True,
                         check=True).stdout.splitlines()
    if len(out) != len(clauses):
        sys.exit("vexo-readings answered a different number of lines")
    return out


SENTENCE_END = re.compile("(?<=[。！？；!?;])")
SHARED_RUN = 10


def sentences(text):
    """The text's sentences that hold Han characters, line by line: a list per
    line of its sentences, whitespace folded."""
    out = []
    for line in text.splitlines():
        line = " ".join(line.split())
        if HAN_RUN.search(line):
            out.append([s.strip() for s in SENTENCE_END.split(line) if HAN_RUN.search(s)])
    return out


class TrainingText:
    """What the training text holds, for finding held-out text in it: its
    sentences, its runs of SHARED_RUN Han characters and its clauses."""

    def __init__(self, documents):
        self.sentences, self.runs, self.clauses = set(), set(), []
        self.add(documents)

    def add(self, documents):
        for text in documents:
            for line in sentences(text):
                self.sentences.update(line)
            for clause in HAN_RUN.findall(text):
                self.clauses.append(clause)
                for at in range(len(clause) - SHARED_RUN + 1):
                    self.runs.add(clause[at:at + SHARED_RUN])

    def shares(self, sentence):
        if sentence in self.sentences:
            return True
        for clause in HAN_RUN.findall(sentence):
            for at in range(len(clause) - SHARED_RUN + 1):
                if clause[at:at + SHARED_RUN] in self.runs:
                    return True
        return False

    def found(self, clauses):
        """Which of `clauses` occur word for word inside a training clause."""
        wanted = set(clauses)
        lengths = sorted({len(c) for c in wanted})
        heads = {c[:4] for c in wanted}
        hits = set()
        for clause in self.clauses:
            for at in range(len(clause) - 3):
                if clause[at:at + 4] not in heads:
                    continue
                for n in lengths:
                    if at + n > len(clause):
                        break
                    if clause[at:at + n] in wanted:
                        hits.add(clause[at:at + n])
        return hits


def overlap(training, lines):
    """How much of held-out text the training text holds: its clauses of 4-32
    and of 10-32 Han characters found word for word in a training clause,
    and its Han characters inside a run of SHARED_RUN shared with training."""
    clauses = [c for line in lines for s in line for c in HAN_RUN.findall(s)]
    middle = [c for c in clauses if 4 <= len(c) <= 32]
    hits = training.found(middle)
    covered, total = 0, 0
    for clause in clauses:
        inside = [False] * len(clause)
        for at in range(len(clause) - SHARED_RUN + 1):
            if clause[at:at + SHARED_RUN] in training.runs:
                inside[at:at + SHARED_RUN] = [True] * SHARED_RUN
        covered, total = covered + sum(inside), total + len(clause)
    long = [c for c in middle if len(c) >= SHARED_RUN]

    def share(part, whole):
        return {"found": part, "of": whole, "percent": round(100 * part / whole, 1) if whole else 0.0}
    return {"clauses4to32": share(sum(c in hits for c in middle), len(middle)),
            "clauses10to32": share(sum(c in hits for c in long), len(long)),
            "hanCharactersInSharedRuns": share(covered, total)}


def general_text(held_text, held_names, sampled_characters):
    """The trained-only sources' text, less every sentence that is, or holds a
    run of SHARED_RUN Han characters of, the held-out or left-out text: per
    source its facts and its kept sentences."""
    out = {}
    for source, (package, _, _) in GENERAL.items():
        skipped = held_names.get(SAME_PAGES.get(source), set())
        docs = [(name, text) for name, text in documents(source) if HAN_RUN.search(text)]
        docs = [(name, text) for name, text in docs if name not in skipped]
        out[source] = (package, len(docs), simplified([text for _, text in docs]))
    if sampled_characters:
        sys.path.insert(0, str(pathlib.Path(__file__).parent))
        import ngram_text
        drawn = ngram_text.sample(sampled_characters, SAMPLING_SEED)
        out[SAMPLED[0]] = (SAMPLED[1], len(drawn), simplified(["\n".join(drawn)]))
    facts, kept = {}, {}
    for source, (package, count, texts) in out.items():
        lines = [sentence for text in texts for line in sentences(text) for sentence in line]
        kept[source] = [sentence for sentence in lines if not held_text.shares(sentence)]
        han = sum(len(c) for s in lines for c in HAN_RUN.findall(s))
        han_kept = sum(len(c) for s in kept[source] for c in HAN_RUN.findall(s))
        facts[source] = dict(package_facts(package), documents=count, hanCharacters=han,
                             hanCharactersKept=han_kept, sentences=len(lines), sentencesKept=len(kept[source]),
                             trainedOnly=True, sampled=source == SAMPLED[0])
        print(f"{source}: {count} documents, {han} Han characters, {len(lines) - len(kept[source])} of "
              f"{len(lines)} sentences dropped as sharing held-out text, {han_kept} Han characters kept",
              flush=True)
    return facts, kept


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--readings", required=True, help="the vexo-readings program")
    parser.add_argument("--leave-out", choices=sorted(SOURCES), help="a trained source to leave out whole")
    parser.add_argument("--sampled-characters", type=int, default=3000000,
                        help="characters of text sampled from the open-gram model (0: none)")
    parser.add_argument("out", type=pathlib.Path)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    facts, train_docs, held_out, held_names = {}, [], {}, {}
    for source, (package, _, _) in {**SOURCES, **LEFT_OUT}.items():
        left_out = source in LEFT_OUT or source == args.leave_out
        docs = [(name, text) for name, text in documents(source) if HAN_RUN.search(text)]
        texts = simplified([text for _, text in docs])
        docs = [(name, text) for (name, _), text in zip(docs, texts)]
        total = sum(len("".join(HAN_RUN.findall(text))) for _, text in docs)
        held, held_chars = set(), 0
        for name, text in sorted(docs, key=lambda d: hashlib.sha1(d[0].encode()).hexdigest()):
            if held and held_chars >= HELD_OUT_SHARE * total and not left_out:
                break
            held.add(name)
            held_chars += len("".join(HAN_RUN.findall(text)))
        lines = []
        for name, text in docs:
            if name in held:
                lines += sentences(text)
            else:
                train_docs.append(text)
        held_out[source] = ("leftout" if left_out else "heldout", lines)
        held_names[source] = held
        facts[source] = dict(package_facts(package), documents=len(docs), heldOutDocuments=len(held),
                             hanCharacters=total, heldOutHanCharacters=held_chars, leftOut=left_out)
        print(f"{source}: {len(docs)} documents, {total} Han characters, "
              f"{'left out' if left_out else f'{len(held)} held out ({held_chars})'}", flush=True)

    held_text = TrainingText("\n".join(" ".join(line) for line in lines) for _, lines in held_out.values())
    general_facts, general = general_text(held_text, held_names, args.sampled_characters)
    facts.update(general_facts)
    del held_text

    training = TrainingText(train_docs)
    train_clauses = list(training.clauses)
    # Kept general text shares no sentence and no run with any held-out text, so
    # adding it changes no held-out sentence kept; the figures below count it.
    training.add("\n".join(kept) for kept in general.values())
    general_clauses = training.clauses[len(train_clauses):]
    overlaps = {}
    for source, (kind, lines) in held_out.items():
        before = overlap(training, lines)
        kept = [[s for s in line if not training.shares(s)] for line in lines]
        kept = [line for line in kept if line]
        after = overlap(training, kept)
        overlaps[source] = {"kind": kind, "before": before, "after": after,
                            "sentences": sum(map(len, lines)), "sentencesKept": sum(map(len, kept))}
        clauses = [c for line in kept for s in line for c in HAN_RUN.findall(s)]
        facts[source]["heldOutHanCharactersKept"] = sum(map(len, clauses))
        (args.out / f"{kind}-{source}.tsv").write_text("\n".join(annotate(args.readings, clauses)) + "\n")
        (args.out / f"{kind}-{source}.txt").write_text("\n".join(" ".join(line) for line in kept) + "\n")
        print(f"{source}: {overlaps[source]['sentencesKept']} of {overlaps[source]['sentences']} sentences kept; "
              f"clauses of 10-32 found in training {before['clauses10to32']['percent']}% -> "
              f"{after['clauses10to32']['percent']}%, of 4-32 {before['clauses4to32']['percent']}% -> "
              f"{after['clauses4to32']['percent']}%", flush=True)
    (args.out / "train.tsv").write_text("\n".join(annotate(args.readings, train_clauses)) + "\n")
    (args.out / "train-general.txt").write_text("\n".join(general_clauses) + "\n")
    (args.out / "sources.json").write_text(json.dumps(facts, ensure_ascii=False, indent=2) + "\n")
    (args.out / "overlap.json").write_text(json.dumps(overlaps, ensure_ascii=False, indent=2) + "\n")


if __name__ == "__main__":
    main()
