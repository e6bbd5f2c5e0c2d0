#!/usr/bin/python3
"""Fits the key-recovery chooser's ranking network on its real choices and
writes it as modelengine/src/keyrec/KeyRecoveryRankingNetwork.cpp.

    /usr/bin/python3 tools/training/fit_ranking_network.py RANKING.tsv OUT.cpp

RANKING.tsv is what `vexo-chooser-examples trace` writes: per choice, every
ranked text with its 54 ranking features and whether it is the word that was
meant. The network (54 features, 32 rectified units, one output weight each;
the engine's shape) learns to put the meant text first: a softmax over the
texts of each choice that holds the meant one, cross-entropy on it. One
unit is not trained: it charges each text for the share of its characters
the teacher does not know (feature 8), whose statistics mean little. The
training text is Simplified, where such characters are rare, so the fit
alone would not learn that; a Traditional page is full of them. The
features are standardised while training and the scaling is folded into
the first layer, so the engine reads the raw features as before. The choices made for
correctly typed codes (kind "right") weigh as much, together, as those made
for typing errors: the chooser must keep what was typed right. A tenth of
the choices (by their number) is kept aside to report how often the meant
text comes first, against the order the file was ranked in.
Fixed seed; CPU; a minute or two.
"""

import argparse
import csv
import pathlib

import torch

FEATURES, HIDDEN = 54, 32
SEED = 20240604
UNKNOWN_SHARE = 8       # the feature the fixed unit reads
UNKNOWN_PENALTY = 4.0   # what a text of unknown characters only loses


def read_choices(path):
    choices = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            features = [float(row[f"r{i}"]) for i in range(FEATURES)]
            choices.setdefault(int(row["example"]), []).append((features, row["intended"] == "1", row["kind"]))
    return choices


def tensors(choices, ids, slots=6):
    x = torch.zeros(len(ids), slots, FEATURES)
    mask = torch.zeros(len(ids), slots, dtype=torch.bool)
    target = torch.zeros(len(ids), dtype=torch.long)
    for row, i in enumerate(ids):
        for k, (features, intended, _) in enumerate(choices[i][:slots]):
            x[row, k] = torch.tensor(features)
            mask[row, k] = True
            if intended:
                target[row] = k
    return x, mask, target


class Network(torch.nn.Module):
    def __init__(self, mean, scale):
        super().__init__()
        self.register_buffer("mean", mean)
        self.register_buffer("scale", scale)
        self.hidden = torch.nn.Linear(FEATURES, HIDDEN - 1)
        self.out = torch.nn.Linear(HIDDEN - 1, 1, bias=False)

    def forward(self, x):
        fixed = -UNKNOWN_PENALTY * torch.relu(x[..., UNKNOWN_SHARE])
        return self.out(torch.relu(self.hidden((x - self.mean) / self.scale))).squeeze(-1) + fixed

    def folded(self):
        """The engine's weights: the standardisation folded into the first layer,
        the fixed unit last."""
        w = self.hidden.weight.detach() / self.scale[None, :]
        b = self.hidden.bias.detach() - (w * self.mean[None, :]).sum(1)
        unit = torch.zeros(1, FEATURES)
        unit[0, UNKNOWN_SHARE] = 1.0
        return (torch.cat([w, unit]), torch.cat([b, torch.zeros(1)]),
                torch.cat([self.out.weight.detach()[0], torch.tensor([-UNKNOWN_PENALTY])]))


def top1(scores, mask, target):
    scores = scores.masked_fill(~mask, float("-inf"))
    return (scores.argmax(1) == target).float().mean().item()


def literal(v):
    text = f"{float(v):.9g}"
    if "." not in text and "e" not in text and "n" not in text:
        text += ".0"
    return text + "f"


def write_cpp(path, w, b, out, summary):
    lines = [
        "// The ranking network's weights, fitted by tools/training/fit_ranking_network.py",
        "// on the chooser's real choices (typing errors made in the training text,",
        "// typed through librime with the models filter, traced through the engine).",
        f"// {summary}",
        "// Generated: refit rather than edit.",
        '#include "keyrec/KeyRecoveryChooser.h"',
        "",
        "namespace vexo::keyrec {",
        "",
        "constinit const RankingNetwork kRankingNetwork = {",
        "    {",
    ]
    for k in range(HIDDEN):
        values = [literal(v) for v in w[k]]
        lines.append("        {" + ", ".join(values[:6]) + ",")
        for at in range(6, FEATURES, 6):
            tail = "}," if at + 6 >= FEATURES else ","
            lines.append("         " + ", ".join(values[at:at + 6]) + tail)
    lines.append("    },")
    for vector in (b, out):
        values = [literal(v) for v in vector]
        lines.append("    {" + ", ".join(values[:6]) + ",")
        for at in range(6, HIDDEN, 6):
            tail = "}," if at + 6 >= HIDDEN else ","
            lines.append("     " + ", ".join(values[at:at + 6]) + tail)
    lines += ["};", "", "}  // namespace vexo::keyrec", ""]
    pathlib.Path(path).write_text("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("ranking")
    parser.add_argument("out")
    parser.add_argument("--epochs", type=int, default=400)
    args = parser.parse_args()
    torch.manual_seed(SEED)
    torch.set_num_threads(1)

    choices = read_choices(args.ranking)
    usable = sorted(i for i, texts in choices.items() if len(texts) >= 2 and any(t[1] for t in texts))
    aside = [i for i in usable if i % 10 == 0]
    fit = [i for i in usable if i % 10 != 0]
    x, mask, target = tensors(choices, fit)
    typed_right = torch.tensor([choices[i][0][2] == "right" for i in fit])
    right_count = int(typed_right.sum())
    weight = torch.ones(len(fit))
    if 0 < right_count < len(fit):
        weight[typed_right] = (len(fit) - right_count) / right_count
    weight = weight / weight.mean()
    vx, vmask, vtarget = tensors(choices, aside)
    rows = x[mask]
    mean = rows.mean(0)
    scale = rows.std(0)
    scale = torch.where(scale > 1e-6, scale, torch.ones_like(scale))
    model = Network(mean, scale)
    optimiser = torch.optim.Adam(model.parameters(), lr=3e-3, weight_decay=1e-4)
    for epoch in range(args.epochs):
        scores = model(x).masked_fill(~mask, float("-inf"))
        loss = (torch.nn.functional.cross_entropy(scores, target, reduction="none") * weight).mean()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        if (epoch + 1) % 100 == 0:
            with torch.no_grad():
                print(f"epoch {epoch + 1}: loss {loss.item():.4f}, meant text first: fitted {top1(model(x), mask, target):.3f},"
                      f" aside {top1(model(vx), vmask, vtarget):.3f}", flush=True)
    # The file's own order is the network that traced it.
    before = (vtarget == 0).float().mean().item()
    with torch.no_grad():
        after = top1(model(vx), vmask, vtarget)
    summary = (f"{len(fit)} choices fitted, {len(aside)} set aside; meant text first on those set aside: "
               f"{100 * after:.1f}% (the network that traced them: {100 * before:.1f}%)")
    print(summary)
    w, b, out = model.folded()
    write_cpp(args.out, w.tolist(), b.tolist(), out.tolist(), summary)


if __name__ == "__main__":
    main()
