#!/usr/bin/python3
"""Builds the models' training and held-out text from Debian packages.

    /usr/bin/python3 tools/training/build_corpus.py --readings build/tools/modelgen/vexo-readings OUT

Sources (installed by `scripts/install-deps --training`):
  libreoffice-help-zh-cn  /usr/share/libreoffice/help/zh-CN/**/*.html
  manpages-zh             /usr/share/man/zh_CN/man*/*.gz
  debian-reference-zh-cn  /usr/share/debian-reference/*.zh-cn.html

Each source is cut into documents (one help page, one manual page, one
chapter), every text normalised to Simplified characters with OpenCC's
t2s, and documents are split into train and held-out by a fixed rule: the
documents sorted by the SHA-1 of their path, the first of them up to a
tenth of the source's characters held out. Nothing of a held-out document
is trained on.

Writes into OUT:
  train.tsv              one clause (a run of Han characters) per line, with
  heldout-<source>.tsv   its readings from vexo-readings (text, words, full
                         pinyin, Xiaohe; see tools/modelgen/ReadingsMain.cpp)
  heldout-<source>.txt   the held-out documents as plain text, one paragraph a
                         line, for the evaluation command
  sources.json           every source's package, version, licence, documents
                         and characters, for the provenance file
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
    _, root, pattern = SOURCES[source]
    read = roff_text if source == "manpages" else html_text
    for path in sorted(pathlib.Path(root).glob(pattern)):
        yield str(path.relative_to(root)), read(path)


def simplified(texts):
    """Texts through OpenCC's t2s, in one run, parted by a line OpenCC leaves alone."""
    joined = SEPARATOR.join(texts)
    out = subprocess.run(["opencc", "-c", "t2s.json"], input=joined.encode(), capture_output=True, check=True)
    result = out.stdout.decode().split(SEPARATOR)
    if len(result) != len(texts):
        sys.exit("opencc changed the number of texts")
    return result


def package_facts(package):
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                             check=True).stdout
    copyright_text = pathlib.Path(f"/usr/share/doc/{package}/copyright").read_text(errors="replace")
    licences = sorted(set(m.strip() for m in re.findall(r"^License:\s*(.+)$", copyright_text, re.M)))
    return {"package": package, "version": version, "licences": licences,
            "copyright": f"/usr/share/doc/{package}/copyright"}


def annotate(readings_tool, clauses):
    out = subprocess.run([readings_tool], input="\n".join(clauses) + "\n", capture_output=True, text=True,
                         check=True).stdout.splitlines()
    if len(out) != len(clauses):
        sys.exit("vexo-readings answered a different number of lines")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--readings", required=True, help="the vexo-readings program")
    parser.add_argument("out", type=pathlib.Path)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    facts, train = {}, []
    for source, (package, _, _) in SOURCES.items():
        docs = [(name, text) for name, text in documents(source) if HAN_RUN.search(text)]
        texts = simplified([text for _, text in docs])
        docs = [(name, text) for (name, _), text in zip(docs, texts)]
        total = sum(len("".join(HAN_RUN.findall(text))) for _, text in docs)
        held, held_chars = set(), 0
        for name, text in sorted(docs, key=lambda d: hashlib.sha1(d[0].encode()).hexdigest()):
            if held and held_chars >= HELD_OUT_SHARE * total:
                break
            held.add(name)
            held_chars += len("".join(HAN_RUN.findall(text)))
        held_clauses, held_lines = [], []
        for name, text in docs:
            clauses = HAN_RUN.findall(text)
            if name in held:
                held_clauses += clauses
                held_lines += [" ".join(line.split()) for line in text.splitlines() if HAN_RUN.search(line)]
            else:
                train += clauses
        (args.out / f"heldout-{source}.tsv").write_text("\n".join(annotate(args.readings, held_clauses)) + "\n")
        (args.out / f"heldout-{source}.txt").write_text("\n".join(held_lines) + "\n")
        facts[source] = dict(package_facts(package), documents=len(docs), heldOutDocuments=len(held),
                             hanCharacters=total, heldOutHanCharacters=held_chars)
        print(f"{source}: {len(docs)} documents, {total} Han characters, {len(held)} held out ({held_chars})")
    (args.out / "train.tsv").write_text("\n".join(annotate(args.readings, train)) + "\n")
    (args.out / "sources.json").write_text(json.dumps(facts, ensure_ascii=False, indent=2) + "\n")


if __name__ == "__main__":
    main()
