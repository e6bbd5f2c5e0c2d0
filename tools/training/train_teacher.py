#!/usr/bin/python3
"""Trains the teacher language model ("ContextTeacher.bin") on the corpus of
build_corpus.py and Rime's essay words, and exports it for the engine.

    /usr/bin/python3 tools/training/train_teacher.py --corpus CORPUS \\
        --vocabulary MODELS/ContextTeacher.vocab.json --out ContextTeacher.bin

A training sequence is the start id 2 and one clause of the prose (a run of
Han characters, cut into pieces of at most 63): the documentation of
train.tsv and the general text of train-general.txt (everyday sentences
sampled from the open-gram model and more prose) when the corpus has it; or
the start id and one word of Rime's essay.txt or of jieba's dictionary,
drawn by its frequency (tempered), which gives the model the everyday
vocabulary the technical prose lacks. Token scores are logits the
engine uses unnormalised, so the loss adds a penalty on the log of the
softmax's normaliser: the logits then stay close to log-probabilities.
Fixed seed; CPU only, at most --threads threads.
"""

import argparse
import json
import math
import os
import pathlib
import random
import subprocess
import sys
import time

# Debian's PyTorch multiplies through OpenBLAS, whose own threads would
# multiply the ones asked for: set before the library loads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import torch  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import teacher_model  # noqa: E402
import training_loop  # noqa: E402

START, UNKNOWN = 2, 1
MAX_TOKENS = 64


def vocabulary_ids(path):
    tokens = json.loads(pathlib.Path(path).read_text())["tokens"]
    ids = {}
    for i, text in enumerate(tokens):
        if len(text) == 1:
            ids[text] = i
    return ids, len(tokens)


def encode(text, ids):
    return [ids.get(c, UNKNOWN) for c in text]


def prose(corpus, name):
    if not (corpus / name).exists():
        return []
    lines = (corpus / name).read_text().splitlines()
    return [line.split("\t")[0] for line in lines if line]


def frequent_words(path, count, rng):
    """`count` words of 2-8 Han characters of a word list ("word frequency ..."
    a line), drawn by the square root of their frequencies."""
    if count <= 0:
        return []
    words, weights = [], []
    for line in pathlib.Path(path).read_text().splitlines():
        parts = line.split()
        if len(parts) >= 2 and 2 <= len(parts[0]) <= 8 and all("\u3400" <= c <= "\u9fff" for c in parts[0]):
            words.append(parts[0])
            weights.append(float(parts[1]) ** 0.5)
    simplified = subprocess.run(["opencc", "-c", "t2s.json"], input="\n".join(words), capture_output=True,
                                text=True, check=True).stdout.split("\n")
    return rng.choices(simplified[:len(words)], weights=weights, k=count)


def sequences(texts, ids):
    out = []
    for text in texts:
        for at in range(0, len(text), MAX_TOKENS - 1):
            piece = text[at:at + MAX_TOKENS - 1]
            if piece:
                out.append([START] + encode(piece, ids))
    return out


def batches(seqs, tokens_per_batch, rng):
    """Sequences of similar length together, padded with 0 (never a target)."""
    order = sorted(range(len(seqs)), key=lambda i: (len(seqs[i]), rng.random()))
    groups, current = [], []
    for i in order:
        current.append(i)
        if len(current) * len(seqs[i]) >= tokens_per_batch:
            groups.append(current)
            current = []
    if current:
        groups.append(current)
    rng.shuffle(groups)
    for group in groups:
        length = max(len(seqs[i]) for i in group)
        batch = torch.zeros(len(group), length, dtype=torch.long)
        for row, i in enumerate(group):
            batch[row, :len(seqs[i])] = torch.tensor(seqs[i])
        yield batch


def loss_of(model, batch, normaliser_weight):
    inputs, targets = batch[:, :-1], batch[:, 1:]
    logits = model(inputs)
    mask = targets != 0
    log_z = torch.logsumexp(logits, dim=-1)
    picked = logits.gather(-1, targets.unsqueeze(-1)).squeeze(-1)
    nll = (log_z - picked)[mask]
    return nll.mean() + normaliser_weight * log_z[mask].pow(2).mean(), nll.sum().item(), mask.sum().item(), \
        log_z[mask].mean().item()


@torch.no_grad()
def held_out(model, seqs):
    model.eval()
    total, count, z = 0.0, 0, 0.0
    for batch in batches(seqs, 8192, random.Random(0)):
        _, nll, n, mean_z = loss_of(model, batch, 0.0)
        total, count, z = total + nll, count + n, z + mean_z * n
    model.train()
    return total / max(count, 1), z / max(count, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", type=pathlib.Path, required=True)
    parser.add_argument("--vocabulary", required=True)
    parser.add_argument("--essay", default="/usr/share/rime-data/essay.txt")
    parser.add_argument("--essay-words", type=int, default=200000)
    parser.add_argument("--documentation-passes", type=int, default=1,
                        help="times train.tsv is in an epoch (it weighs against the larger general text)")
    parser.add_argument("--jieba", default="/usr/lib/python3/dist-packages/jieba/dict.txt")
    parser.add_argument("--jieba-words", type=int, default=200000)
    parser.add_argument("--out", required=True)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--kv-dim", type=int, default=64)
    parser.add_argument("--ffn-dim", type=int, default=384)
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--epochs", type=float, default=1.0)
    parser.add_argument("--tokens-per-batch", type=int, default=4096)
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--normaliser-weight", type=float, default=0.1)
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--resume", help="go on from these weights: the float weights (.pt) an earlier run kept, "
                                         "or an exported ContextTeacher.bin (its 8-bit values)")
    args = parser.parse_args()

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    rng = random.Random(args.seed)
    ids, vocab = vocabulary_ids(args.vocabulary)
    train = sequences(prose(args.corpus, "train.tsv"), ids) * args.documentation_passes
    general = prose(args.corpus, "train-general.txt")
    train += sequences(general, ids)
    train += sequences(frequent_words(args.essay, args.essay_words, rng), ids)
    train += sequences(frequent_words(args.jieba, args.jieba_words, rng), ids)
    # The held-out documents of the trained sources, then the sources left out whole.
    texts = sorted(args.corpus.glob("heldout-*.tsv")) + sorted(args.corpus.glob("leftout-*.tsv"))
    heldout = {path.stem.replace("heldout-", "").replace("leftout-", "left out: "):
               sequences(prose(args.corpus, path.name), ids)
               for path in texts}
    tokens = sum(len(s) - 1 for s in train)
    print(f"{len(train)} sequences, {tokens} target tokens ({sum(map(len, general))} of general text)", flush=True)

    model = teacher_model.Teacher(vocab, args.dim, args.kv_dim, args.ffn_dim, args.layers)
    if args.resume:
        if args.resume.endswith(".pt"):
            model.load_state_dict(torch.load(args.resume))
        else:
            model.load_state_dict(teacher_model.load_exported(args.resume).state_dict())
        print(f"going on from {args.resume}", flush=True)

    def report_held_out():
        for name, seqs in heldout.items():
            nll, z = held_out(model, seqs)
            print(f"  held-out {name}: {nll:.3f} nats/char (perplexity {math.exp(nll):.1f}), logZ {z:.2f}",
                  flush=True)

    total_steps, started = training_loop.train(model, train, batches, loss_of, args, rng, 200, report_held_out)

    # The float weights too, for a later run to go on from (never shipped).
    torch.save(model.state_dict(), args.out + ".pt")
    teacher_model.export(model, args.out)
    teacher_model.load_quantised(model)
    figures = {name: held_out(model, seqs)[0] for name, seqs in heldout.items()}
    print("quantised held-out nats/char:", json.dumps(figures), flush=True)
    summary = {"seed": args.seed, "command": " ".join(sys.argv), "steps": total_steps,
               "trainTokens": tokens, "threads": args.threads, "minutes": round((time.time() - started) / 60, 1),
               "shape": {"layers": args.layers, "dim": args.dim, "kvDim": args.kv_dim, "ffnDim": args.ffn_dim,
                         "vocab": vocab, "bits": 8},
               "heldOutNatsPerCharacter": figures}
    if args.resume:
        earlier = pathlib.Path(args.resume.removesuffix(".pt") + ".training.json")
        summary["resumedFrom"] = json.loads(earlier.read_text()) if earlier.exists() else args.resume
    pathlib.Path(args.out + ".training.json").write_text(json.dumps(summary, ensure_ascii=False, indent=2) + "\n")


if __name__ == "__main__":
    main()
