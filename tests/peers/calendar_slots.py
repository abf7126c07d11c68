#!/usr/bin/python3
"""Calendar slots of a zone by Python's zoneinfo, as a reference for the
unit's calendar intervals: for each time, the start of its day, week (from
Monday), month and year in local civil time, the boundary after it, and the
labels of those slots.

Reads lines "<zone> <epoch ms>" on stdin; prints per line one JSON object
{"daily": [start, next, label], "weekly": [...], "monthly": [...],
 "yearly": [...], "fixed": label}. A local midnight that the zone skips is
the first instant of that day.
"""
import datetime as dt
import json
import sys
from zoneinfo import ZoneInfo

MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]


def day_start(zone, date):
    """The first instant (epoch ms) whose local date is the date."""
    t = dt.datetime(date.year, date.month, date.day, tzinfo=zone)
    ms = int(t.timestamp()) * 1000
    # A midnight in a gap maps to the instant the gap begins; check it.
    while dt.datetime.fromtimestamp(ms / 1000, zone).date() < date:
        ms += 1800 * 1000
    return ms


def add_months(date, n):
    m = date.month - 1 + n
    return dt.date(date.year + m // 12, m % 12 + 1, 1)


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        name, ms = line.split()
        zone = ZoneInfo(name)
        t = int(ms)
        local = dt.datetime.fromtimestamp(t // 1000, zone)
        d = local.date()
        monday = d - dt.timedelta(days=d.weekday())
        iso = d.isocalendar()
        out = {
            "daily": [day_start(zone, d), day_start(zone, d + dt.timedelta(days=1)),
                      "%d %s %d" % (d.day, MONTHS[d.month - 1], d.year)],
            "weekly": [day_start(zone, monday), day_start(zone, d + dt.timedelta(days=7)),
                       "Week %02d %d" % (iso[1], iso[0])],
            "monthly": [day_start(zone, d.replace(day=1)), day_start(zone, add_months(d, 1)),
                        "%s %d" % (MONTHS[d.month - 1], d.year)],
            "yearly": [day_start(zone, dt.date(d.year, 1, 1)), day_start(zone, dt.date(d.year + 1, 1, 1)),
                       "%d" % d.year],
            "fixed": local.strftime("%Y-%m-%d %H:%M"),
        }
        print(json.dumps(out))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
