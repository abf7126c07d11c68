#!/usr/bin/env python3
"""An independent model of the unit's extended Kalman filter (numpy), written
from the filter's equations: one prediction and one update of a system

  f(x, u, dt) = x + dt * (A x + B u) + 0.01 * sin(x)     (elementwise sin)
  h(x)        = C x

with analytic Jacobians F = I + dt A + 0.01 diag(cos x) and H = C, process
noise diag(dt q), measurement noise diag(r), the Joseph form of the update,
step scale, bounds and frozen rows as the filter applies them.

Reads one JSON object per line on stdin {"n", "m", "A", "B", "C", "q", "r",
"x", "P", "u", "dt", "z", "frozen", "maxStep", "lower", "upper"} and prints,
per line, {"predicted": {"x", "P"}, "updated": {"x", "P", "scale", "limited"}}.
"""

import json
import sys

import numpy as np


def step(c):
    n, m = c["n"], c["m"]
    A, B, C = np.array(c["A"]), np.array(c["B"]), np.array(c["C"])
    x, P = np.array(c["x"], dtype=float), np.array(c["P"], dtype=float)
    dt, u = c["dt"], c["u"]
    # Predict.
    xh = x + dt * (A @ x + B * u) + 0.01 * np.sin(x)
    F = np.eye(n) + dt * A + 0.01 * np.diag(np.cos(x))
    P = F @ P @ F.T + np.diag(dt * np.array(c["q"]))
    P = (P + P.T) / 2
    x = xh
    predicted = {"x": x.tolist(), "P": P.tolist()}
    # Update.
    z = np.array(c["z"])
    y = z - C @ x
    PHt = P @ C.T
    S = C @ PHt + np.diag(c["r"])
    K = PHt @ np.linalg.inv(S)
    frozen = np.array(c["frozen"], dtype=bool)
    K[frozen, :] = 0
    dx = K @ y
    alpha = 1.0
    maxStep = np.array(c["maxStep"])
    for i in range(n):
        if 0 < maxStep[i] < abs(dx[i]):
            alpha = min(alpha, maxStep[i] / abs(dx[i]))
    lower, upper = np.array(c["lower"]), np.array(c["upper"])
    limited = 0
    for i in range(n):
        w = alpha * dx[i]
        f = alpha
        if lower[i] < upper[i] and w != 0:
            room = upper[i] - x[i] if w > 0 else lower[i] - x[i]
            if not (abs(w) <= abs(room) and room * w >= 0):
                f = alpha * (room / w) if room * w > 0 else 0.0
                limited += 1
        if f != 1.0:
            K[i, :] *= f
            dx[i] *= f
    xn = x + dx
    for i in range(n):
        if lower[i] < upper[i] and dx[i] != 0:
            if xn[i] > upper[i] and x[i] <= upper[i]:
                xn[i] = upper[i]
            elif xn[i] < lower[i] and x[i] >= lower[i]:
                xn[i] = lower[i]
    Am = np.eye(n) - K @ C
    Pn = Am @ P @ Am.T + K @ np.diag(c["r"]) @ K.T
    Pn = (Pn + Pn.T) / 2
    return {"predicted": predicted,
            "updated": {"x": xn.tolist(), "P": Pn.tolist(), "scale": alpha, "limited": limited}}


for line in sys.stdin:
    if line.strip():
        print(json.dumps(step(json.loads(line))), flush=True)
