#!/usr/bin/python3
"""Times the independent week-schedule model (tests/peers/wschedule_model.py)
on the same items as the unit's benchmark: every item evaluated at one
instant, and one schedule's items listed over a year.

Usage: wschedule_beside_model.py ITEMS.json ZONE EPOCH FROM TO FIRST COUNT
ITEMS.json holds {"cases": [{"item": ...}]} as the model generates them; the
listing takes COUNT items from index FIRST. Prints
{"evaluate_all_ms": x, "list_year_ms": y}.
"""

import json
import os
import runpy
import sys
import time
from zoneinfo import ZoneInfo

here = os.path.dirname(os.path.abspath(__file__))
model = runpy.run_path(os.path.join(here, "..", "tests", "peers", "wschedule_model.py"))


def main():
    path, zone, epoch, start, end, first, count = sys.argv[1:8]
    items = [c["item"] for c in json.load(open(path))["cases"]]
    model["main"].__globals__["TZ"] = ZoneInfo(zone)
    read, process, listing = model["read"], model["process"], model["listing"]
    parsed = [read(i) for i in items]
    t = int(epoch)
    began = time.perf_counter()
    for it in parsed:
        if it:
            process(it, t)
    evaluate = (time.perf_counter() - began) * 1000
    began = time.perf_counter()
    for it in parsed[int(first):int(first) + int(count)]:
        if it:
            listing(it, start, end, 0)
    listed = (time.perf_counter() - began) * 1000
    print(json.dumps({"evaluate_all_ms": evaluate, "list_year_ms": listed}))


if __name__ == "__main__":
    main()
