#!/usr/bin/python3
"""Outside references for the unit's iCalendar event files, on Debian's
python3-icalendar and python3-recurring-ical-events, with Python's zoneinfo
for the device's zone.

Standard input: one JSON object with "mode":
  "random": {"seed", "count"} -> {"cases": [{"ics", "from", "to"}]}: floating
            events with random rules (every FREQ, INTERVAL, COUNT, UNTIL,
            BYDAY with and without ordinals, BYMONTHDAY, BYMONTH, BYSETPOS,
            EXDATE) whose DTSTART is an occurrence of its own rule (python3-
            dateutil, which icalendar brings, finds the first one), windows
            of 400 days;
  "expand": {"zone", "cases": [{"ics", "from", "to", "libical": [walls]}]}
            -> {"cases": [{"rie": [ms], "libical": [ms]}]}: the occurrences
            by recurring-ical-events, and libical's wall times, as instants
            of the zone (a wall time the zone repeats is its first instant,
            one it skips reads with the offset before the change);
  "read":   {"zone", "texts": [ics]} -> {"events": [...]}: each text as
            icalendar reads it (uid, start and end in ms, summary, rule,
            exdates in ms, all-day);
  "write":  {"zone"} -> {"texts": [ics]}: event files that icalendar writes:
            folded lines, escapes, TZID forms, all-day events, durations.
"""

import json
import random
import sys
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import icalendar
import recurring_ical_events
from dateutil import rrule as dateutil_rrule

DAYS = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"]


def wall_text(dt):
    return dt.strftime("%Y%m%dT%H%M%S")


def instant_ms(value, zone):
    """Epoch ms of a date, a floating or zoned date-time, in the device zone."""
    if isinstance(value, datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=zone, fold=0)
        return int(value.timestamp() * 1000)
    return int(datetime(value.year, value.month, value.day, tzinfo=zone, fold=0).timestamp() * 1000)


def parse_wall(text, zone):
    return instant_ms(datetime.strptime(text, "%Y%m%dT%H%M%S"), zone)


# ---- random rules ---------------------------------------------------------------------------------


def random_rule(rng):
    freq = rng.choice(["DAILY", "WEEKLY", "MONTHLY", "YEARLY"])
    parts = ["FREQ=" + freq]
    if rng.random() < 0.4:
        parts.append("INTERVAL=%d" % rng.randrange(2, 4))
    end = rng.random()
    if end < 0.3:
        parts.append("COUNT=%d" % rng.randrange(1, 40))
    if freq in ("WEEKLY", "DAILY") and rng.random() < 0.7:
        parts.append("BYDAY=" + ",".join(rng.sample(DAYS, rng.randrange(1, 4))))
    if freq in ("MONTHLY", "YEARLY"):
        kind = rng.random()
        if kind < 0.35:
            days = []
            for d in rng.sample(DAYS, rng.randrange(1, 3)):
                o = rng.choice([0, 1, 2, -1, 4, -2])
                days.append(("%+d" % o if o < 0 else str(o) if o else "") + d)
            parts.append("BYDAY=" + ",".join(days))
            if rng.random() < 0.3 and freq == "MONTHLY":
                parts.append("BYSETPOS=" + rng.choice(["1", "-1", "2"]))
        elif kind < 0.7:
            parts.append("BYMONTHDAY=" + ",".join(str(rng.choice([1, 2, 15, 28, 30, 31, -1, -3]))
                                                   for _ in range(rng.randrange(1, 3))))
    if freq == "YEARLY" and ("BY" in ";".join(parts) or rng.random() < 0.5):
        # Without BYMONTH a yearly BYDAY counts within the year, which the
        # unit does not do, and libical keeps a yearly BYMONTHDAY in
        # DTSTART's month: the random yearly rules name their months.
        parts.append("BYMONTH=" + ",".join(str(m) for m in sorted(rng.sample(range(1, 13), rng.randrange(1, 4)))))
    if freq in ("DAILY", "MONTHLY") and rng.random() < 0.2:
        parts.append("BYMONTH=" + ",".join(str(m) for m in sorted(rng.sample(range(1, 13), rng.randrange(2, 8)))))
    if freq == "WEEKLY" and rng.random() < 0.2:
        parts.append("WKST=" + rng.choice(["SU", "MO", "WE"]))
    return parts, end


def random_case(rng):
    while True:
        parts, end = random_rule(rng)
        start = datetime(2025, 1, 1) + timedelta(days=rng.randrange(0, 365))
        # Times at the night hours of the changes, but not inside a skipped
        # hour (the unit keeps the wall time DTSTART shows).
        start = start.replace(hour=rng.choice([0, 1, 3, 8, 12, 17, 23]), minute=rng.choice([0, 30]))
        rule = ";".join(parts)
        if end >= 0.3 and end < 0.55:
            until = start + timedelta(days=rng.randrange(10, 300))
            rule += ";UNTIL=" + wall_text(until)
        try:
            first = dateutil_rrule.rrulestr(rule, dtstart=start - timedelta(days=1)).after(start, inc=True)
        except (ValueError, TypeError):
            continue
        if first is None or first.year > 2027:
            continue
        if "COUNT" in rule or "UNTIL" in rule:
            # Start on the first occurrence the rule has from the candidate.
            pass
        occurrences = list(dateutil_rrule.rrulestr(rule, dtstart=first).between(first, first + timedelta(days=400), inc=True))
        if not occurrences or occurrences[0] != first:
            continue
        exdates = [wall_text(d) for d in rng.sample(occurrences, min(len(occurrences), rng.randrange(0, 3)))]
        lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//test//EN", "BEGIN:VEVENT", "UID:r-%d" % rng.randrange(1 << 30),
                 "DTSTART:" + wall_text(first), "DTEND:" + wall_text(first + timedelta(minutes=rng.choice([30, 60, 90]))),
                 "RRULE:" + rule]
        if exdates:
            lines.append("EXDATE:" + ",".join(exdates))
        lines += ["END:VEVENT", "END:VCALENDAR"]
        window = first - timedelta(days=rng.randrange(0, 30))
        return {"ics": "\r\n".join(lines) + "\r\n", "from": wall_text(window),
                "to": wall_text(window + timedelta(days=400))}


# ---- expansion ----------------------------------------------------------------------------------------


def expand(case, zone):
    cal = icalendar.Calendar.from_ical(case["ics"])
    a = datetime.strptime(case["from"], "%Y%m%dT%H%M%S")
    b = datetime.strptime(case["to"], "%Y%m%dT%H%M%S")
    events = recurring_ical_events.of(cal).between(a, b)
    starts = sorted(instant_ms(e["DTSTART"].dt, zone) for e in events)
    return {"rie": starts, "libical": [parse_wall(w, zone) for w in case.get("libical", [])]}


# ---- reading and writing ------------------------------------------------------------------------------------


def read(text, zone):
    cal = icalendar.Calendar.from_ical(text)
    ev = next(iter(cal.walk("VEVENT")), None)
    if ev is None:
        return None
    start = ev["DTSTART"].dt
    if "DTEND" in ev:
        end = instant_ms(ev["DTEND"].dt, zone)
    elif "DURATION" in ev:
        d = ev["DURATION"].dt
        if not isinstance(start, datetime) and d.seconds == 0:
            end = instant_ms(start + timedelta(days=d.days), zone)
        else:
            end = instant_ms(start, zone) + int(d.total_seconds() * 1000)
    else:
        end = None
    exdates = []
    ex = ev.get("EXDATE")
    for group in (ex if isinstance(ex, list) else [ex] if ex is not None else []):
        for d in group.dts:
            exdates.append(instant_ms(d.dt, zone))
    rule = ev.get("RRULE")
    return {"uid": str(ev.get("UID", "")), "start": instant_ms(start, zone), "end": end,
            "summary": str(ev.get("SUMMARY", "")), "allDay": not isinstance(start, datetime),
            "rrule": rule.to_ical().decode() if rule is not None else "", "exdates": sorted(exdates)}


def write(zone_name):
    zone = ZoneInfo(zone_name)
    texts = []

    def event(**props):
        cal = icalendar.Calendar()
        cal.add("prodid", "-//test//EN")
        cal.add("version", "2.0")
        ev = icalendar.Event()
        for k, v in props.items():
            ev.add(k.replace("_", "-"), v)
        cal.add_component(ev)
        texts.append(cal.to_ical().decode())
        return ev

    long_summary = "Styrelsemöte i stora salen; kaffe, kaka och protokoll\\ " * 3
    event(uid="w-1", dtstart=datetime(2025, 3, 30, 8, 0), dtend=datetime(2025, 3, 30, 9, 30), summary=long_summary)
    event(uid="w-2", dtstart=date(2025, 10, 24), dtend=date(2025, 10, 27), summary="Höstlov")
    event(uid="w-3", dtstart=date(2025, 3, 28), duration=timedelta(days=3), summary="Weekend")
    event(uid="w-4", dtstart=datetime(2025, 6, 2, 17, 0, tzinfo=timezone.utc), duration=timedelta(hours=1, minutes=30),
          summary="Line\nbreak")
    event(uid="w-5", dtstart=datetime(2025, 10, 27, 7, 0, tzinfo=zone), dtend=datetime(2025, 10, 27, 8, 0, tzinfo=zone),
          rrule={"freq": "weekly", "byday": ["MO", "WE"], "count": 10}, summary="Zoned",
          exdate=[datetime(2025, 10, 29, 7, 0, tzinfo=zone)])
    event(uid="w-6", dtstart=datetime(2025, 1, 6, 18, 0), dtend=datetime(2025, 1, 6, 19, 0),
          rrule={"freq": "monthly", "byday": ["-1FR"]}, exdate=[datetime(2025, 1, 31, 18, 0), datetime(2025, 2, 28, 18, 0)],
          summary="Last Friday")
    event(uid="w-7", dtstart=date(2025, 12, 24), rrule={"freq": "yearly"}, summary="Julafton")
    return texts


def main():
    request = json.load(sys.stdin)
    mode = request["mode"]
    if mode == "random":
        rng = random.Random(request.get("seed", 1))
        out = {"cases": [random_case(rng) for _ in range(request.get("count", 100))]}
    elif mode == "expand":
        zone = ZoneInfo(request["zone"])
        out = {"cases": [expand(c, zone) for c in request["cases"]]}
    elif mode == "read":
        zone = ZoneInfo(request["zone"])
        out = {"events": [read(t, zone) for t in request["texts"]]}
    elif mode == "write":
        out = {"texts": write(request["zone"])}
    else:
        raise SystemExit("unknown mode")
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
