#!/usr/bin/python3
"""A simulated heated building for the optimum-start tests: a two-node
thermal model with known rates (stepped exactly with scipy's matrix
exponential), an outdoor temperature trace, occupancy from a week schedule
and the zone's own thermostat, which heats to the booked setpoint while the
unit asks for it (Optimize) or the zone is occupied, and holds a setback
otherwise.

The first line on stdin is the configuration:
  {"rates": [r_am, r_loss, r_ma, r_mo, r_heat, c_wind, c_sun, bias],  per hour
   "start": epoch s (a Monday 00:00 UTC), "step": 60, "Ti": .., "Tm": ..,
   "setpoint": 21, "setback": 16, "band": 0.1 (K of the thermostat's
   proportional band), "noise": 0.05 (K of the indoor sensor), "seed": n,
   "occupancy": [[weekday 0 = Monday, start hour, end hour], ...],
   "outdoor": {"mean": 0, "daily": 4, "weekly": 3}}
Then one command per line, each answered by one JSON line:
  {"optimize": 0 or 1}   the zone runs one step with the demand chosen at the
                         last step, then the thermostat chooses the next one;
                         the reply is the state after the step:
                         {"t", "indoor" (measured), "Ti", "Tm", "outdoor",
                          "demand" (percent, for the coming step),
                          "setpoint" (the one the thermostat holds now),
                          "timeToNext", "timeToEnd", "timeToFollowing"}
  {"latest": ready-before s}
                         a search on the true model from the current state:
                         the latest whole-step start of full heating (the
                         setback held before it) that has the zone at the
                         setpoint minus 0.2 K the ready-before time before the
                         next occupancy: {"latest": s from now, "deadline": s}
                         (latest -1 when no start reaches)
"""
import json
import math
import random
import sys

import numpy as np
from scipy.linalg import expm

WEEK = 7 * 86400


class Building:
    def __init__(self, c):
        self.c = c
        r_am, r_loss, r_ma, r_mo, r_heat, _c_wind, _c_sun, bias = c["rates"]
        self.step = c.get("step", 60)
        h = self.step / 3600.0
        # x = [Ti, Tm]; inputs u = [demand, outdoor, 1].
        A = np.array([[-(r_am + r_loss), r_am], [r_ma, -(r_ma + r_mo)]])
        B = np.array([[r_heat, r_loss, bias], [0.0, r_mo, 0.0]])
        M = np.zeros((5, 5))
        M[:2, :2] = A
        M[:2, 2:] = B
        E = expm(M * h)
        self.phi, self.gamma = E[:2, :2], E[:2, 2:]
        self.t = c["start"]
        self.x = np.array([c["Ti"], c["Tm"]], dtype=float)
        self.random = random.Random(c.get("seed", 1))
        self.demand = 0.0
        self.setpoint = c["setback"]
        self.spans = []
        for day, a, b in c["occupancy"]:
            self.spans.append((day * 86400 + a * 3600, day * 86400 + b * 3600))
        self.spans.sort()

    def outdoor(self, t):
        o = self.c["outdoor"]
        s = t - self.c["start"]
        return (o["mean"] + o["daily"] * math.sin(2 * math.pi * (s / 86400.0 - 0.625))
                + o["weekly"] * math.sin(2 * math.pi * s / WEEK))

    def occupancies(self, t):
        """The next occupancies (start, end) whose end is after t."""
        base = t - (t - self.c["start"]) % WEEK
        out = []
        for week in range(3):
            for a, b in self.spans:
                start, end = base + week * WEEK + a, base + week * WEEK + b
                if end > t:
                    out.append((start, end))
        return out

    def advance(self, x, demand, t):
        u = np.array([demand, self.outdoor(t + self.step / 2.0), 1.0])
        return self.phi @ x + self.gamma @ u

    def thermostat(self, optimize, t, Ti):
        first = self.occupancies(t)[0]
        occupied = first[0] <= t < first[1]
        sp = self.c["setpoint"] if (optimize or occupied) else self.c["setback"]
        band = self.c.get("band", 0.1)
        return sp, min(max((sp - Ti) / band, 0.0), 1.0)

    def run(self, optimize):
        self.x = self.advance(self.x, self.demand, self.t)
        self.t += self.step
        self.setpoint, self.demand = self.thermostat(optimize, self.t, self.x[0])
        occ = self.occupancies(self.t)
        return {"t": self.t, "Ti": self.x[0], "Tm": self.x[1],
                "indoor": self.x[0] + self.random.gauss(0.0, self.c.get("noise", 0.05)),
                "outdoor": self.outdoor(self.t), "demand": 100.0 * self.demand,
                "setpoint": self.setpoint, "timeToNext": occ[0][0] - self.t,
                "timeToEnd": occ[0][1] - self.t, "timeToFollowing": occ[1][0] - self.t}

    def reaches(self, start_steps, deadline_steps):
        x, t = self.x.copy(), self.t
        for k in range(deadline_steps):
            if k >= start_steps:
                d = 1.0
            else:
                _sp, d = self.thermostat(False, t, x[0])
            x = self.advance(x, d, t)
            t += self.step
        return x[0] >= self.c["setpoint"] - 0.2

    def latest(self, ready_before):
        start = self.occupancies(self.t)[0][0]
        deadline = start - ready_before - self.t
        if deadline <= 0:
            return {"latest": -1, "deadline": deadline}
        n = int(deadline // self.step)
        if not self.reaches(0, n):
            return {"latest": -1, "deadline": deadline}
        lo, hi = 0, n  # lo reaches; hi (no heating) is tested below
        if self.reaches(n, n):
            return {"latest": n * self.step, "deadline": deadline}
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if self.reaches(mid, n):
                lo = mid
            else:
                hi = mid
        return {"latest": lo * self.step, "deadline": deadline}


def main():
    building = Building(json.loads(sys.stdin.readline()))
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        if "latest" in command:
            reply = building.latest(command["latest"])
        else:
            reply = building.run(command.get("optimize", 0))
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
