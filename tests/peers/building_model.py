#!/usr/bin/python3
"""The two-node building model of the optimum-start learner, integrated by
scipy's solve_ivp with tight tolerances, as a reference for the unit's own
integrations (the sub-stepped Heun prediction, the exact solution of the
planner and the installer's step response).

Reads one JSON object per line:
  {"rates": [r_am, r_loss, r_ma, r_mo, r_heat, c_wind, c_sun, bias],
   "Ti": .., "Tm": .., "demand": 0..1, "To": .., "wind": .., "solar": ..,
   "dt": seconds}
and writes {"Ti": .., "Tm": ..} per line. Rates are per hour.
"""
import json
import sys

from scipy.integrate import solve_ivp


def slopes(rates, demand, outdoor, wind, solar):
    r_am, r_loss, r_ma, r_mo, r_heat, c_wind, c_sun, bias = rates
    loss = r_loss * max(1.0 + c_wind * wind, 0.1)
    gain = r_heat * demand + c_sun * solar + bias

    def f(_t, y):
        ti, tm = y
        return [r_am * (tm - ti) + loss * (outdoor - ti) + gain,
                r_ma * (ti - tm) + r_mo * (outdoor - tm)]
    return f


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        c = json.loads(line)
        f = slopes(c["rates"], c["demand"], c["To"], c["wind"], c["solar"])
        hours = c["dt"] / 3600.0
        if hours == 0:
            ti, tm = c["Ti"], c["Tm"]
        else:
            s = solve_ivp(f, (0.0, hours), [c["Ti"], c["Tm"]], method="DOP853",
                          rtol=1e-12, atol=1e-12)
            ti, tm = float(s.y[0][-1]), float(s.y[1][-1])
        print(json.dumps({"Ti": ti, "Tm": tm}))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
