"""The training loop the teacher and the decoder share: AdamW with a short
warm-up and a cosine decay, gradients clipped to 1, progress and held-out
figures printed as it goes."""

import math
import random
import time

import torch


def train(model, items, batches, loss_of, args, rng, report_every, report_held_out):
    """Trains `model` for args.epochs passes over `items`.

    batches(items, args.tokens_per_batch, rng) yields the batches of one
    pass; loss_of(model, batch, args.normaliser_weight) gives the loss, a
    value left unused, the batch's target tokens and its mean log
    normaliser. Prints the loss every `report_every` steps and calls
    report_held_out() every ten times as often and after the last step.
    Returns the number of steps and the time training began."""
    steps_per_epoch = sum(1 for _ in batches(items, args.tokens_per_batch, random.Random(0)))
    total_steps = int(steps_per_epoch * args.epochs)
    optimiser = torch.optim.AdamW(model.parameters(), lr=args.lr, betas=(0.9, 0.98), weight_decay=0.01)
    warmup = min(500, total_steps // 10)
    schedule = torch.optim.lr_scheduler.LambdaLR(
        optimiser, lambda s: min(1.0, (s + 1) / warmup) * 0.5 * (1 + math.cos(math.pi * min(s, total_steps) / total_steps)))
    step, started, seen = 0, time.time(), 0
    while step < total_steps:
        for batch in batches(items, args.tokens_per_batch, rng):
            loss, _, n, mean_z = loss_of(model, batch, args.normaliser_weight)
            optimiser.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            optimiser.step()
            schedule.step()
            step, seen = step + 1, seen + n
            if step % report_every == 0:
                rate = seen / (time.time() - started)
                print(f"step {step}/{total_steps} loss {loss.item():.3f} logZ {mean_z:.2f} {rate:.0f} tokens/s",
                      flush=True)
            if step % (10 * report_every) == 0 or step == total_steps:
                report_held_out()
            if step >= total_steps:
                break
    return total_steps, started
