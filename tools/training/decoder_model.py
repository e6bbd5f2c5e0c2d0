"""The pinyin sentence decoder as the engine runs it, in PyTorch, its export
to the engine's "VEXOP2H1" file, and the engine's lexicon search.

Encoder: source embedding (floats), layers of RMSNorm, fused query/key/value
projection with rotary positions, attention over every position, output
projection, gated feed-forward; a final norm. Decoder: the target embedding
(8-bit rows; also the output projection, plus an output bias), layers of
causal self-attention with rotary positions, cross-attention (no rotary)
and the gated feed-forward; a final norm. Source ids: mode token (1 full
pinyin, 2 Xiaohe), letters a..z as 4..29, end of keys 38. Target ids: the
vocabulary's, 12288 separating the context from the sentence, 12289 ending
the sentence.
"""

import math
import struct

import torch
import torch.nn as nn
import torch.nn.functional as F

from teacher_model import HEAD, ExportReader, rms_norm, rotary_tables, rotate, quantise_rows, _matrix_bytes, _floats

SOURCE_VOCAB = 43
TARGET_VOCAB = 12290
SEPARATOR, END, START = 12288, 12289, 2
MODE_TOKEN = {0: 1, 1: 2}
KEYS_END = 38


def source_ids(keys, mode):
    return [MODE_TOKEN[mode]] + [4 + ord(k) - ord("a") for k in keys] + [KEYS_END]


class Attention(nn.Module):
    """Query/key/value from one projection (self) or query from one and keys
    and values from another (cross)."""

    def __init__(self, dim, kv_dim, cross):
        super().__init__()
        self.dim, self.kv_dim, self.cross = dim, kv_dim, cross
        self.norm = nn.Parameter(torch.ones(dim))
        if cross:
            self.wq = nn.Linear(dim, dim, bias=False)
            self.wkv = nn.Linear(dim, 2 * kv_dim, bias=False)
        else:
            self.wqkv = nn.Linear(dim, dim + 2 * kv_dim, bias=False)
        self.wo = nn.Linear(dim, dim, bias=False)

    def forward(self, x, cos, sin, mask, memory=None):
        batch, length, _ = x.shape
        heads, kv_heads = self.dim // HEAD, self.kv_dim // HEAD
        h = rms_norm(x, self.norm)
        if self.cross:
            q = self.wq(h).view(batch, length, heads, HEAD)
            k, v = self.wkv(memory).split([self.kv_dim, self.kv_dim], dim=-1)
            k = k.view(batch, memory.shape[1], kv_heads, HEAD)
            v = v.view(batch, memory.shape[1], kv_heads, HEAD)
        else:
            q, k, v = self.wqkv(h).split([self.dim, self.kv_dim, self.kv_dim], dim=-1)
            q = rotate(q.view(batch, length, heads, HEAD), cos, sin)
            k = rotate(k.view(batch, length, kv_heads, HEAD), cos, sin)
            v = v.view(batch, length, kv_heads, HEAD)
        group = heads // kv_heads
        k = k.repeat_interleave(group, dim=2).transpose(1, 2)
        v = v.repeat_interleave(group, dim=2).transpose(1, 2)
        q = q.transpose(1, 2)
        scores = (q @ k.transpose(-1, -2)) * (1.0 / math.sqrt(HEAD)) + mask
        out = (scores.softmax(-1) @ v).transpose(1, 2).reshape(batch, length, self.dim)
        return x + self.wo(out)


class FeedForward(nn.Module):
    def __init__(self, dim, ffn_dim):
        super().__init__()
        self.ffn_dim = ffn_dim
        self.norm = nn.Parameter(torch.ones(dim))
        self.w_gate_up = nn.Linear(dim, 2 * ffn_dim, bias=False)
        self.w_down = nn.Linear(ffn_dim, dim, bias=False)

    def forward(self, x):
        gate, up = self.w_gate_up(rms_norm(x, self.norm)).split([self.ffn_dim, self.ffn_dim], dim=-1)
        return x + self.w_down(up * F.silu(gate))


class Decoder(nn.Module):
    def __init__(self, dim, kv_dim, ffn_dim, encoder_layers, decoder_layers, theta=10000.0):
        super().__init__()
        self.dim, self.kv_dim, self.ffn_dim, self.theta = dim, kv_dim, ffn_dim, theta
        self.source_embedding = nn.Parameter(torch.randn(SOURCE_VOCAB, dim) * 0.5)
        self.encoder = nn.ModuleList(
            nn.ModuleList([Attention(dim, kv_dim, False), FeedForward(dim, ffn_dim)]) for _ in range(encoder_layers))
        self.encoder_norm = nn.Parameter(torch.ones(dim))
        self.target_embedding = nn.Parameter(torch.randn(TARGET_VOCAB, dim) * 0.02)
        self.decoder = nn.ModuleList(
            nn.ModuleList([Attention(dim, kv_dim, False), Attention(dim, kv_dim, True), FeedForward(dim, ffn_dim)])
            for _ in range(decoder_layers))
        self.decoder_norm = nn.Parameter(torch.ones(dim))
        self.output_bias = nn.Parameter(torch.zeros(TARGET_VOCAB))
        cos, sin = rotary_tables(128, theta)
        self.register_buffer("cos", cos, persistent=False)
        self.register_buffer("sin", sin, persistent=False)

    def encode(self, source, source_mask):
        """source: (batch, length), padded with 0 after the end; source_mask
        (batch, 1, 1, length) is 0 for real positions and -inf for padding."""
        length = source.shape[1]
        x = self.source_embedding[source]
        cos, sin = self.cos[:length], self.sin[:length]
        for attention, ffn in self.encoder:
            x = ffn(attention(x, cos, sin, source_mask))
        return rms_norm(x, self.encoder_norm)

    def forward(self, source, source_mask, target, scored=None):
        """Logits of the next target id after every target position (only
        at the positions `scored` marks, flattened, when given: the output
        projection is most of the work)."""
        memory = self.encode(source, source_mask)
        length = target.shape[1]
        x = self.target_embedding[target]
        causal = torch.full((length, length), float("-inf")).triu(1)
        cos, sin = self.cos[:length], self.sin[:length]
        for self_attention, cross_attention, ffn in self.decoder:
            x = self_attention(x, cos, sin, causal)
            x = cross_attention(x, None, None, source_mask, memory)
            x = ffn(x)
        hidden = rms_norm(x, self.decoder_norm)
        if scored is not None:
            hidden = hidden[scored]
        return hidden @ self.target_embedding.t() + self.output_bias


def export(model, path):
    """Writes the model as "VEXOP2H1" (8-bit weights)."""
    header = b"VEXOP2H1" + struct.pack("<IiIIIIIiif", 8, len(model.encoder), len(model.decoder), model.dim,
                                       model.kv_dim, HEAD, model.ffn_dim, SOURCE_VOCAB, TARGET_VOCAB, model.theta)
    parts = [header, _floats(model.source_embedding)]
    for attention, ffn in model.encoder:
        parts += [_floats(attention.norm), _matrix_bytes(attention.wqkv.weight), _matrix_bytes(attention.wo.weight),
                  _floats(ffn.norm), _matrix_bytes(ffn.w_gate_up.weight), _matrix_bytes(ffn.w_down.weight)]
    parts += [_floats(model.encoder_norm), _matrix_bytes(model.target_embedding)]
    for self_attention, cross, ffn in model.decoder:
        parts += [_floats(self_attention.norm), _matrix_bytes(self_attention.wqkv.weight),
                  _matrix_bytes(self_attention.wo.weight), _floats(cross.norm), _matrix_bytes(cross.wq.weight),
                  _matrix_bytes(cross.wkv.weight), _matrix_bytes(cross.wo.weight), _floats(ffn.norm),
                  _matrix_bytes(ffn.w_gate_up.weight), _matrix_bytes(ffn.w_down.weight)]
    parts += [_floats(model.decoder_norm), _floats(model.output_bias)]
    with open(path, "wb") as out:
        for part in parts:
            out.write(part)


@torch.no_grad()
def load_quantised(model):
    """Every shipped 8-bit matrix replaced by the values the engine sees."""
    for name, param in model.named_parameters():
        if param.dim() == 2 and name != "source_embedding":
            scales, q = quantise_rows(param)
            param.copy_(q.float() * scales[:, None])


def load_exported(path):
    """A model holding exactly the weights of a "VEXOP2H1" file (dequantised)."""
    data = open(path, "rb").read()
    if data[:8] != b"VEXOP2H1":
        raise ValueError(f"{path}: not a VEXOP2H1 file")
    bits, le, ld, dim, kv_dim, head, ffn_dim, g, h, theta = struct.unpack_from("<IiIIIIIiif", data, 8)
    if bits != 8 or head != HEAD or g != SOURCE_VOCAB or h != TARGET_VOCAB:
        raise ValueError(f"{path}: unexpected header")
    model = Decoder(dim, kv_dim, ffn_dim, le, ld, theta)
    reader = ExportReader(data, 48)
    floats, matrix = reader.floats, reader.matrix

    with torch.no_grad():
        model.source_embedding.copy_(floats(g * dim).view(g, dim))
        for attention, ffn in model.encoder:
            attention.norm.copy_(floats(dim))
            attention.wqkv.weight.copy_(matrix(dim + 2 * kv_dim, dim))
            attention.wo.weight.copy_(matrix(dim, dim))
            ffn.norm.copy_(floats(dim))
            ffn.w_gate_up.weight.copy_(matrix(2 * ffn_dim, dim))
            ffn.w_down.weight.copy_(matrix(dim, ffn_dim))
        model.encoder_norm.copy_(floats(dim))
        model.target_embedding.copy_(matrix(h, dim))
        for self_attention, cross, ffn in model.decoder:
            self_attention.norm.copy_(floats(dim))
            self_attention.wqkv.weight.copy_(matrix(dim + 2 * kv_dim, dim))
            self_attention.wo.weight.copy_(matrix(dim, dim))
            cross.norm.copy_(floats(dim))
            cross.wq.weight.copy_(matrix(dim, dim))
            cross.wkv.weight.copy_(matrix(2 * kv_dim, dim))
            cross.wo.weight.copy_(matrix(dim, dim))
            ffn.norm.copy_(floats(dim))
            ffn.w_gate_up.weight.copy_(matrix(2 * ffn_dim, dim))
            ffn.w_down.weight.copy_(matrix(dim, ffn_dim))
        model.decoder_norm.copy_(floats(dim))
        model.output_bias.copy_(floats(h))
    reader.expect_end(path)
    return model


def read_lexicon(path):
    """Section index -> {spelling: [target ids]} of a "VEXOPLX1"/"VEXOPLX2" file."""
    data = open(path, "rb").read()
    sections, entries = struct.unpack_from("<II", data, 8)
    table = [struct.unpack_from("<II", data, 16 + 8 * s) for s in range(sections)]
    base = 16 + 8 * sections
    tokens_at = base + 16 * entries
    out = []
    for start, count in table:
        section = {}
        for e in range(start, start + count):
            key = data[base + 16 * e: base + 16 * e + 8].rstrip(b"\0").decode()
            offset, n = struct.unpack_from("<II", data, base + 16 * e + 8)
            section[key] = list(struct.unpack_from(f"<{n}H", data, tokens_at + 2 * offset))
        out.append(section)
    return out


@torch.no_grad()
def lexicon_search(model, lexicon, mode, keys, prefix, beam=4):
    """The engine's lexicon search with raw-logit scores and one result:
    (ids, score), or None when nothing completes."""
    source = torch.tensor([source_ids(keys, mode)])
    mask = torch.zeros(1, 1, 1, source.shape[1])

    def logits_after(tokens):
        return model(source, mask, torch.tensor([prefix + tokens]))[0, -1]

    max_span = 2 if mode == 1 else 6
    step_bound = min(len(keys), 23) + 1
    hyps = [(0.0, 0, [])]
    completed, best_completed = [], -1e30
    for step in range(step_bound):
        pool = []
        for score, position, tokens in hyps:
            logits = logits_after(tokens)
            if position == len(keys):
                if len(completed) < 32 and tokens:
                    completed.append((score + logits[END].item(), tokens))
                    best_completed = max(best_completed, completed[-1][0])
                continue
            if len(tokens) > 31:
                continue
            candidates = []
            for span in range(1, min(len(keys) - position, max_span) + 1):
                kept = []
                for t in lexicon[mode].get(keys[position:position + span], []):
                    if t >= TARGET_VOCAB:
                        continue
                    value = logits[t].item()
                    at = len(kept)
                    while at > 0 and value > kept[at - 1][0]:
                        at -= 1
                    kept.insert(at, (value, t))
                    del kept[4:]
                for value, t in kept:
                    if len(candidates) < 32:
                        candidates.append((score + value, position + span, tokens + [t]))
            candidates.sort(key=lambda c: -c[0])
            pool += candidates[:2 * beam]
        pool = pool[:128]
        if not pool:
            break
        pool.sort(key=lambda c: -c[0])
        if completed and best_completed >= pool[0][0] + 1.5:
            break
        hyps = pool[:beam]
        if step + 1 == step_bound:
            for score, position, tokens in hyps:
                if position == len(keys) and tokens and len(completed) < 32:
                    completed.append((score, tokens))
            break
    if not completed:
        return None
    score, tokens = max(completed, key=lambda c: c[0])
    return tokens, score
