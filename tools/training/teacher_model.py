"""The teacher language model as the engine runs it, in PyTorch, and its
export to the engine's "VEXOLM62" file.

The network is the engine's current teacher format: token embedding (also
the output projection, plus an output bias), layers of RMSNorm, fused
query/key/value projection with rotary positions (each 64-value head pairs
value i with value i + 32), grouped key/value heads, output projection,
RMSNorm, gated feed-forward (gate rows, then up rows), and a final RMSNorm.
Every weight matrix ships as 8-bit rows (a float scale per row), so the
export quantises and `load_quantised` puts the shipped values back for
comparing with the engine.
"""

import math
import struct

import torch
import torch.nn as nn
import torch.nn.functional as F

HEAD = 64
EPS = 1e-5


def rms_norm(x, weight):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * weight


def rotary_tables(positions, theta):
    i = torch.arange(32, dtype=torch.float64)
    inv = 1.0 / theta ** ((2 * i) * 0.015625)
    angles = torch.arange(positions, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cos(angles).float(), torch.sin(angles).float()


def rotate(x, cos, sin):
    """x: (..., positions, heads, 64); cos, sin: (positions, 32)."""
    a, b = x[..., :32], x[..., 32:]
    c, s = cos[:, None, :], sin[:, None, :]
    return torch.cat([a * c - b * s, a * s + b * c], dim=-1)


class Layer(nn.Module):
    def __init__(self, dim, kv_dim, ffn_dim):
        super().__init__()
        self.dim, self.kv_dim, self.ffn_dim = dim, kv_dim, ffn_dim
        self.attn_norm = nn.Parameter(torch.ones(dim))
        self.wqkv = nn.Linear(dim, dim + 2 * kv_dim, bias=False)
        self.wo = nn.Linear(dim, dim, bias=False)
        self.ffn_norm = nn.Parameter(torch.ones(dim))
        self.w_gate_up = nn.Linear(dim, 2 * ffn_dim, bias=False)
        self.w_down = nn.Linear(ffn_dim, dim, bias=False)

    def forward(self, x, cos, sin, mask):
        batch, length, _ = x.shape
        heads, kv_heads = self.dim // HEAD, self.kv_dim // HEAD
        qkv = self.wqkv(rms_norm(x, self.attn_norm))
        q, k, v = qkv.split([self.dim, self.kv_dim, self.kv_dim], dim=-1)
        q = rotate(q.view(batch, length, heads, HEAD), cos, sin)
        k = rotate(k.view(batch, length, kv_heads, HEAD), cos, sin)
        v = v.view(batch, length, kv_heads, HEAD)
        group = heads // kv_heads
        k = k.repeat_interleave(group, dim=2)
        v = v.repeat_interleave(group, dim=2)
        q, k, v = (t.transpose(1, 2) for t in (q, k, v))
        scores = (q @ k.transpose(-1, -2)) * (1.0 / math.sqrt(HEAD)) + mask
        out = (scores.softmax(-1) @ v).transpose(1, 2).reshape(batch, length, self.dim)
        x = x + self.wo(out)
        gate, up = self.w_gate_up(rms_norm(x, self.ffn_norm)).split([self.ffn_dim, self.ffn_dim], dim=-1)
        return x + self.w_down(up * F.silu(gate))


class Teacher(nn.Module):
    def __init__(self, vocab, dim, kv_dim, ffn_dim, layers, theta=10000.0, max_positions=256):
        super().__init__()
        self.vocab, self.dim, self.kv_dim, self.ffn_dim, self.theta = vocab, dim, kv_dim, ffn_dim, theta
        self.embedding = nn.Parameter(torch.randn(vocab, dim) * 0.02)
        self.layers = nn.ModuleList(Layer(dim, kv_dim, ffn_dim) for _ in range(layers))
        self.final_norm = nn.Parameter(torch.ones(dim))
        self.output_bias = nn.Parameter(torch.zeros(vocab))
        cos, sin = rotary_tables(max_positions, theta)
        self.register_buffer("cos", cos, persistent=False)
        self.register_buffer("sin", sin, persistent=False)

    def hidden(self, ids):
        """ids: (batch, length) starting at position 0; the final normalised states."""
        length = ids.shape[1]
        x = self.embedding[ids]
        mask = torch.full((length, length), float("-inf")).triu(1)
        cos, sin = self.cos[:length], self.sin[:length]
        for layer in self.layers:
            x = layer(x, cos, sin, mask)
        return rms_norm(x, self.final_norm)

    def forward(self, ids):
        """Logits (token scores) of the next token after every position."""
        return self.hidden(ids) @ self.embedding.t() + self.output_bias

    def candidate_stats(self, context, candidate):
        """The engine's six statistics of one candidate after a context:
        avg, sum, min, second min, first, last token score."""
        ids = torch.tensor([context + candidate[:-1]])
        logits = self.forward(ids)[0]
        scores = [logits[len(context) - 1 + k, t].item() for k, t in enumerate(candidate)]
        ordered = sorted(scores)
        second = ordered[1] if len(ordered) > 1 else ordered[0]
        return [sum(scores) / len(scores), sum(scores), ordered[0], second, scores[0], scores[-1]]


# ---- 8-bit export --------------------------------------------------------------


def quantise_rows(weight):
    """Per-row scale max|w| / 127 (1 for a zero row) and rounded signed bytes."""
    w = weight.detach().float()
    m = w.abs().max(dim=1).values
    scales = torch.where(m > 0, m / 127.0, torch.ones_like(m))
    q = torch.round(w / scales[:, None]).clamp(-127, 127).to(torch.int8)
    return scales, q


def _matrix_bytes(weight):
    scales, q = quantise_rows(weight)
    return scales.numpy().astype("<f4").tobytes() + q.numpy().tobytes()


def _floats(t):
    return t.detach().float().numpy().astype("<f4").tobytes()


def export(model, path):
    """Writes the model as "VEXOLM62" (8-bit weights)."""
    header = b"VEXOLM62" + struct.pack("<IiIIIIIf", 8, len(model.layers), model.dim, model.kv_dim, HEAD,
                                       model.ffn_dim, model.vocab, model.theta)
    parts = [header, _matrix_bytes(model.embedding)]
    for layer in model.layers:
        parts += [_floats(layer.attn_norm), _matrix_bytes(layer.wqkv.weight), _matrix_bytes(layer.wo.weight),
                  _floats(layer.ffn_norm), _matrix_bytes(layer.w_gate_up.weight), _matrix_bytes(layer.w_down.weight)]
    parts += [_floats(model.final_norm), _floats(model.output_bias)]
    with open(path, "wb") as out:
        for part in parts:
            out.write(part)


@torch.no_grad()
def load_quantised(model):
    """Replaces every shipped matrix by its 8-bit values, as the engine sees them."""
    def put(param):
        scales, q = quantise_rows(param)
        param.copy_(q.float() * scales[:, None])
    put(model.embedding)
    for layer in model.layers:
        for linear in (layer.wqkv, layer.wo, layer.w_gate_up, layer.w_down):
            put(linear.weight)


class ExportReader:
    """Reads an exported file's values in order from `at`: float runs and
    8-bit matrices (per-row scales, then the bytes), dequantised."""

    def __init__(self, data, at):
        self.data, self.at = data, at

    def floats(self, count):
        import numpy as np
        values = np.frombuffer(self.data, "<f4", count, self.at).copy()
        self.at += 4 * count
        return torch.from_numpy(values)

    def matrix(self, rows, cols):
        import numpy as np
        scales = self.floats(rows)
        q = np.frombuffer(self.data, np.int8, rows * cols, self.at).astype(np.float32).reshape(rows, cols)
        self.at += rows * cols
        return torch.from_numpy(q) * scales[:, None]

    def expect_end(self, path):
        if self.at != len(self.data):
            raise ValueError(f"{path}: {len(self.data) - self.at} bytes left after the output bias")


def fold_score_scale(data, scale):
    """An exported file's bytes with every token score multiplied by `scale`
    (a temperature of 1 / scale on the output layer): the final-norm weight
    and the output bias are the only values that reach the scores and
    nothing else, so scaling both scales the scores exactly. The format and
    every 8-bit matrix stay as they were."""
    import numpy as np
    if data[:8] != b"VEXOLM62" or not scale > 0:
        raise ValueError("not a VEXOLM62 file, or a scale that is not positive")
    _, _, dim, _, _, _, vocab, _ = struct.unpack_from("<IiIIIIIf", data, 8)
    tail = 4 * (dim + vocab)
    values = np.frombuffer(data, "<f4", dim + vocab, len(data) - tail).astype(np.float64) * scale
    return data[:len(data) - tail] + values.astype("<f4").tobytes()


def load_exported(path):
    """A model holding exactly the weights of a "VEXOLM62" file (dequantised)."""
    data = open(path, "rb").read()
    if data[:8] != b"VEXOLM62":
        raise ValueError(f"{path}: not a VEXOLM62 file")
    bits, layers, dim, kv_dim, head, ffn_dim, vocab, theta = struct.unpack_from("<IiIIIIIf", data, 8)
    if bits != 8 or head != HEAD:
        raise ValueError(f"{path}: unexpected header")
    model = Teacher(vocab, dim, kv_dim, ffn_dim, layers, theta)
    reader = ExportReader(data, 40)
    floats, matrix = reader.floats, reader.matrix

    with torch.no_grad():
        model.embedding.copy_(matrix(vocab, dim))
        for layer in model.layers:
            layer.attn_norm.copy_(floats(dim))
            layer.wqkv.weight.copy_(matrix(dim + 2 * kv_dim, dim))
            layer.wo.weight.copy_(matrix(dim, dim))
            layer.ffn_norm.copy_(floats(dim))
            layer.w_gate_up.weight.copy_(matrix(2 * ffn_dim, dim))
            layer.w_down.weight.copy_(matrix(dim, ffn_dim))
        model.final_norm.copy_(floats(dim))
        model.output_bias.copy_(floats(vocab))
    reader.expect_end(path)
    return model
