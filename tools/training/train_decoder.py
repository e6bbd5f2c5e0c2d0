#!/usr/bin/python3
"""Trains the pinyin sentence decoder ("PinyinDecoder.bin") on the corpus of
build_corpus.py and exports it for the engine.

    /usr/bin/python3 tools/training/train_decoder.py --corpus CORPUS \\
        --vocabulary MODELS/ContextTeacher.vocab.json --out PinyinDecoder.bin

An example is a stretch of whole words of one clause, at most 16
characters, typed as full pinyin or as Xiaohe (drawn half and half); its
source is the mode token, the keys and the end id, its target prefix the
start id, up to 16 characters before it in the clause and the separator,
then its characters and the end id. The engine's search adds raw logits,
so the loss adds a penalty on the log of the softmax's normaliser, as the
teacher's does. Fixed seed; CPU only, one thread unless told.
"""

import argparse
import json
import os
import pathlib
import random
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import torch  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import decoder_model as dm  # noqa: E402
import training_loop  # noqa: E402
from train_teacher import vocabulary_ids, encode  # noqa: E402

MAX_CHARACTERS = 16
MAX_CONTEXT = 16


def examples(path, ids, rng):
    out = []
    for line in pathlib.Path(path).read_text().splitlines():
        fields = line.split("\t")
        if len(fields) < 4 or not fields[1]:
            continue
        words, full = fields[1].split(" "), fields[2].split(" ")
        xiaohe = fields[3].split(" ") if fields[3] else None
        at = 0
        while at < len(words):
            end, chars = at, 0
            while end < len(words) and (end == at or chars + len(words[end]) <= MAX_CHARACTERS):
                chars += len(words[end])
                end += 1
            text = "".join(words[at:end])[:MAX_CHARACTERS]
            context = "".join(words[:at])[-MAX_CONTEXT:]
            mode = 1 if xiaohe is not None and rng.random() < 0.5 else 0
            keys = "".join((xiaohe if mode else full)[at:end])
            if len("".join(words[at:end])) <= MAX_CHARACTERS and len(keys) <= 120:
                prefix = [dm.START] + encode(context, ids) + [dm.SEPARATOR]
                out.append((dm.source_ids(keys, mode), prefix, encode(text, ids) + [dm.END]))
            at = end
    return out


def batches(items, tokens_per_batch, rng):
    order = sorted(range(len(items)), key=lambda i: (len(items[i][0]), rng.random()))
    groups, current = [], []
    for i in order:
        current.append(i)
        if len(current) * (len(items[i][0]) + len(items[i][1]) + len(items[i][2])) >= tokens_per_batch:
            groups.append(current)
            current = []
    if current:
        groups.append(current)
    rng.shuffle(groups)
    for group in groups:
        source_length = max(len(items[i][0]) for i in group)
        target_length = max(len(items[i][1]) + len(items[i][2]) for i in group)
        source = torch.zeros(len(group), source_length, dtype=torch.long)
        mask = torch.full((len(group), 1, 1, source_length), float("-inf"))
        target = torch.zeros(len(group), target_length, dtype=torch.long)
        scored = torch.zeros(len(group), target_length, dtype=torch.bool)
        for row, i in enumerate(group):
            src, prefix, sentence = items[i]
            source[row, :len(src)] = torch.tensor(src)
            mask[row, 0, 0, :len(src)] = 0.0
            whole = prefix + sentence
            target[row, :len(whole)] = torch.tensor(whole)
            scored[row, len(prefix):len(whole)] = True
        yield source, mask, target, scored


def loss_of(model, batch, normaliser_weight):
    source, mask, target, scored = batch
    used = scored[:, 1:]
    logits = model(source, mask, target[:, :-1], used)
    wanted = target[:, 1:][used]
    log_z = torch.logsumexp(logits, dim=-1)
    nll = log_z - logits.gather(-1, wanted.unsqueeze(-1)).squeeze(-1)
    return nll.mean() + normaliser_weight * log_z.pow(2).mean(), nll.sum().item(), used.sum().item(), \
        log_z.mean().item()


@torch.no_grad()
def held_out(model, items):
    model.eval()
    total, count = 0.0, 0
    for batch in batches(items, 8192, random.Random(0)):
        _, nll, n, _ = loss_of(model, batch, 0.0)
        total, count = total + nll, count + n
    model.train()
    return total / max(count, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", type=pathlib.Path, required=True)
    parser.add_argument("--vocabulary", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--kv-dim", type=int, default=64)
    parser.add_argument("--ffn-dim", type=int, default=384)
    parser.add_argument("--encoder-layers", type=int, default=2)
    parser.add_argument("--decoder-layers", type=int, default=2)
    parser.add_argument("--epochs", type=float, default=0.3)
    parser.add_argument("--tokens-per-batch", type=int, default=6144)
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--normaliser-weight", type=float, default=0.1)
    parser.add_argument("--seed", type=int, default=20240602)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    rng = random.Random(args.seed)
    ids, vocab = vocabulary_ids(args.vocabulary)
    if vocab != dm.SEPARATOR:
        sys.exit(f"the vocabulary has {vocab} texts, not {dm.SEPARATOR}")
    train = examples(args.corpus / "train.tsv", ids, rng)
    # The held-out documents of the trained sources, then the sources left out whole.
    texts = sorted(args.corpus.glob("heldout-*.tsv")) + sorted(args.corpus.glob("leftout-*.tsv"))
    heldout = {path.stem.replace("heldout-", "").replace("leftout-", "left out: "):
               examples(path, ids, random.Random(1))[:3000]
               for path in texts}
    print(f"{len(train)} examples, {sum(len(e[2]) for e in train)} target tokens", flush=True)

    model = dm.Decoder(args.dim, args.kv_dim, args.ffn_dim, args.encoder_layers, args.decoder_layers)

    def report_held_out():
        for name, items in heldout.items():
            print(f"  held-out {name}: {held_out(model, items):.3f} nats/character", flush=True)

    total_steps, started = training_loop.train(model, train, batches, loss_of, args, rng, 100, report_held_out)

    # The float weights too, for a later run to go on from (never shipped).
    torch.save(model.state_dict(), args.out + ".pt")
    dm.export(model, args.out)
    dm.load_quantised(model)
    figures = {name: held_out(model, items) for name, items in heldout.items()}
    print("quantised held-out nats/character:", json.dumps(figures), flush=True)
    summary = {"seed": args.seed, "command": " ".join(sys.argv), "steps": total_steps,
               "minutes": round((time.time() - started) / 60, 1),
               "shape": {"encoderLayers": args.encoder_layers, "decoderLayers": args.decoder_layers,
                         "dim": args.dim, "kvDim": args.kv_dim, "ffnDim": args.ffn_dim,
                         "sourceVocab": dm.SOURCE_VOCAB, "targetVocab": dm.TARGET_VOCAB, "bits": 8},
               "heldOutNatsPerCharacter": figures}
    pathlib.Path(args.out + ".training.json").write_text(json.dumps(summary, ensure_ascii=False, indent=2) + "\n")


if __name__ == "__main__":
    main()
