#!/usr/bin/python3
"""An independent model of slot aggregation, written from the rules the
unit's metrics follow: per slot [A, B) of a series on a grid (start, step),
the samples read at A, A + step, ... (each time reading the grid slot that
holds it, so a slot that does not start on the grid reads from the grid
time before A) give first, last, min, max, sum
(float32, in time order), count and avg (float32 sum / count); expected is
(B - A) // step and incomplete count < expected; the meter value at a
boundary T is interpolated between the newest sample at or before T and
the first sample on the grid at or after T that is no later than N (the
value after alone when there is none before; the sample itself when one
sits at T); delta = value at B - value at A when both exist.

With --pandas the per-slot count, sum, mean, min, max, first and last of
the samples come from pandas' resample instead (float64), as a second
reference for what its rules share.

Reads one JSON object {"start", "step", "samples": [[t, v], ...],
"slots": [[A, B, N], ...]} and prints a JSON list, one object per slot; or
is loaded (runpy) for its functions model() and meter().
"""
import json
import struct
import sys

import numpy as np


def f32(x):
    return np.float32(x)


def meter(samples, start, step, T, N):
    times = sorted(samples)
    before = [t for t in times if t <= T]
    first_grid = start if start >= T else start + (T + step - 1 - start) // step * step
    after = [t for t in times if t >= first_grid and t <= N]
    if not after:
        return None
    a = after[0]
    if not before:
        return f32(samples[a])
    b = before[-1]
    if b >= a:
        return f32(samples[b])
    F = (T - b) / (a - b)
    return f32((float(samples[a]) - float(samples[b])) * F + float(samples[b]))


def model(c):
    start, step = c["start"], c["step"]
    samples = {t: f32(v) for t, v in c["samples"]}
    out = []
    for A, B, N in c["slots"]:
        inside = []
        t = A
        while t < B:
            if t >= start:
                slot = start + (t - start) // step * step
                if slot in samples:
                    inside.append(slot)
            t += step
        r = {"count": len(inside), "expected": (B - A) // step if A < B else 0}
        r["incomplete"] = 1 if r["count"] < r["expected"] else 0
        if inside:
            s = f32(0)
            for t in inside:
                s = f32(s + samples[t])
            r.update(first=float(samples[inside[0]]), last=float(samples[inside[-1]]),
                     min=float(min(samples[t] for t in inside)), max=float(max(samples[t] for t in inside)),
                     sum=float(s), avg=float(f32(s / f32(len(inside)))))
        end = meter(samples, start, step, B, N)
        begin = meter(samples, start, step, A, N) if end is not None else None
        if end is not None and begin is not None:
            r["delta"] = float(f32(end - begin))
        out.append(r)
    return out


def with_pandas(c):
    import pandas as pd
    series = pd.Series({pd.Timestamp(t, unit="ms"): float(np.float32(v)) for t, v in c["samples"]}).sort_index()
    out = []
    for A, B, _N in c["slots"]:
        within = series[(series.index >= pd.Timestamp(A, unit="ms")) & (series.index < pd.Timestamp(B, unit="ms"))]
        width = "%dms" % (B - A)
        g = within.resample(width, origin=pd.Timestamp(A, unit="ms")).agg(["count", "sum", "mean", "min", "max",
                                                                         "first", "last"])
        row = g.iloc[0] if len(g) else None
        r = {"count": int(row["count"]) if row is not None else 0}
        if r["count"]:
            r.update({k: float(row[k]) for k in ("sum", "mean", "min", "max", "first", "last")})
        out.append(r)
    return out


if __name__ == "__main__":
    c = json.load(sys.stdin)
    print(json.dumps(with_pandas(c) if "--pandas" in sys.argv else model(c)))
