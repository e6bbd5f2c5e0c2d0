#!/usr/bin/python3
"""Everyday Chinese sampled from sunpinyin's open-gram trigram model.

    /usr/bin/python3 tools/training/ngram_text.py --characters N OUT.txt

`sunpinyin-data` ships the open-gram word trigram model (lm_sc.t3g), built
from a large general-domain corpus, and its lexicon (pydict_sc.bin);
`sunpinyin-utils`' tslminfo prints the model as text (word ids, plain
probabilities and back-off weights). Sentences are drawn word by word from
the back-off model: from a context's listed trigrams with the share of
probability they hold, else from the listed bigrams of the last word, else
from the unigrams, until the sentence-end word. The text is locally fluent
everyday Chinese, the kind the documentation the corpus is made of lacks.

The lexicon file is a pinyin trie followed by its words: three 32-bit
counts (words, nodes, size of the trie in bytes) after the first, then the
trie, then the words as NUL-ended UTF-32 strings in order of their ids,
starting at id 2 (id 0 ends and starts a sentence). Fixed seed; one
sentence a line, as the model writes it (some words are in Traditional
characters: the corpus builder folds them).
"""

import argparse
import bisect
import itertools
import pathlib
import random
import struct
import subprocess

MODEL = "/usr/lib/x86_64-linux-gnu/sunpinyin/data/lm_sc.t3g"
LEXICON = "/usr/lib/x86_64-linux-gnu/sunpinyin/data/pydict_sc.bin"
SENTENCE_END = 0
FIRST_WORD_ID = 2
MAX_WORDS = 40


def lexicon_words(path):
    """The lexicon's words by id ("" where an id names no word)."""
    data = pathlib.Path(path).read_bytes()
    word_count, _, trie_bytes = struct.unpack_from("<3I", data)
    start = 8 + trie_bytes
    values = struct.unpack_from(f"<{(len(data) - start) // 4}I", data, start)
    words, current = [""] * FIRST_WORD_ID, []
    for value in values:
        if value == 0:
            words.append("".join(map(chr, current)))
            current = []
        else:
            current.append(value)
    if len(words) != word_count:
        raise ValueError(f"{path}: {len(words)} words where the header says {word_count}")
    return words


class Choices:
    """Words with probabilities: their listed mass and a draw among them."""

    def __init__(self):
        self.ids, self.weights = [], []

    def add(self, word, probability):
        self.ids.append(word)
        self.weights.append(probability)

    def freeze(self):
        self.cumulative = list(itertools.accumulate(self.weights))
        self.mass = self.cumulative[-1] if self.cumulative else 0.0
        del self.weights

    def draw(self, rng):
        at = bisect.bisect_right(self.cumulative, rng.random() * self.mass)
        return self.ids[min(at, len(self.ids) - 1)]


def read_model(path):
    """The model's unigrams, bigrams by first word and trigrams by context."""
    text = subprocess.run(["tslminfo", "-v", "-p", path], capture_output=True, text=True, check=True).stdout
    unigrams, bigrams, trigrams, level = Choices(), {}, {}, 0
    for line in text.splitlines():
        if line.startswith("\\"):
            level = int(line[1])
            continue
        fields = line.split()
        if level == 1:
            unigrams.add(int(fields[0]), float(fields[1]))
        elif level == 2:
            bigrams.setdefault(int(fields[0]), Choices()).add(int(fields[1]), float(fields[2]))
        elif level == 3:
            key = (int(fields[0]), int(fields[1]))
            trigrams.setdefault(key, Choices()).add(int(fields[2]), float(fields[3]))
    for choices in itertools.chain([unigrams], bigrams.values(), trigrams.values()):
        choices.freeze()
    return unigrams, bigrams, trigrams


def sentence(model, words, rng):
    unigrams, bigrams, trigrams = model
    before, last, out = SENTENCE_END, SENTENCE_END, []
    while len(out) < MAX_WORDS:
        listed = trigrams.get((before, last))
        if listed and rng.random() < listed.mass:
            word = listed.draw(rng)
        else:
            listed = bigrams.get(last)
            word = listed.draw(rng) if listed and rng.random() < listed.mass else unigrams.draw(rng)
        if word == SENTENCE_END:
            break
        if word < len(words) and words[word]:
            out.append(words[word])
        before, last = last, word
    return "".join(out)


def sample(characters, seed, model_path=MODEL, lexicon_path=LEXICON):
    """Sentences until they hold `characters` characters."""
    words = lexicon_words(lexicon_path)
    model = read_model(model_path)
    rng = random.Random(seed)
    out, total = [], 0
    while total < characters:
        text = sentence(model, words, rng)
        if text:
            out.append(text)
            total += len(text)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--characters", type=int, required=True)
    parser.add_argument("--seed", type=int, default=20240610)
    parser.add_argument("out", type=pathlib.Path)
    args = parser.parse_args()
    args.out.write_text("\n".join(sample(args.characters, args.seed)) + "\n")


if __name__ == "__main__":
    main()
