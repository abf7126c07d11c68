#!/usr/bin/python3
"""An independent model of week-schedule items: reading an item's JSON,
finding the occurrence that runs at or comes after an instant, and listing
occurrences between two local times, in a time zone of Python's zoneinfo
(Debian's tzdata, or a POSIX TZ rule such as the unit's default).

Local wall times become instants with fold=0: a time that happens twice at
the autumn change is its first instant, a time the clocks skip in spring is
read with the offset before the change.

Standard input: one JSON object
  {"tz": "Europe/Stockholm" | {"posix": "CET-1CEST-2,..."},
   "seed": n, "count": n}                      random items and moments, or
  {"tz": ..., "cases": [{"item": {...}, "moments": [...], "lists": [[from, to, max]]}]}
  "items_only": true with a seed gives the random cases without evaluating them.
Standard output: {"cases": [{"item", "moments", "lists", "valid",
  "process": [[state, start, end]], "listed": [[[start, end]] or null]}]}
"""

import io
import json
import random
import re
import struct
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

NEVER = 0xFFFFFFFF
CALCULATING, UNACTIVE, ACTIVE, ENDED = 0, 1, 2, 3
DAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat", "all"]
MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "okt", "nov", "dec"]
TZ = None


def posix_zone(rule):
    """A zone that follows a POSIX TZ rule: a TZif file without transitions."""
    std = re.match(r"[A-Za-z]+", rule).group(0)
    offset = -int(re.match(r"[A-Za-z]+([+-]?\d+)", rule).group(1)) * 3600
    chars = std.encode() + b"\0"

    def block():
        head = b"TZif2" + b"\0" * 15 + struct.pack(">6l", 0, 0, 0, 0, 1, len(chars))
        return head + struct.pack(">lbB", offset, 0, 0) + chars

    return ZoneInfo.from_file(io.BytesIO(block() + block() + b"\n" + rule.encode() + b"\n"))


# ---- calendar records: an instant with its local fields ---------------------------------


class Moment:
    __slots__ = ("epoch", "y", "mo", "d", "h", "mi", "s", "wday")

    def __init__(self, epoch):
        self.epoch = epoch % (1 << 64)
        signed = self.epoch - (1 << 64) if self.epoch >= (1 << 63) else self.epoch
        local = datetime.fromtimestamp(signed, TZ)
        self.y, self.mo, self.d = local.year, local.month, local.day
        self.h, self.mi, self.s = local.hour, local.minute, local.second
        self.wday = local.isoweekday() % 7

    def text(self):
        return "%04d-%02d-%02d %02d:%02d:%02d" % (self.y, self.mo, self.d, self.h, self.mi, self.s)

    def date(self):
        return "%04d-%02d-%02d" % (self.y, self.mo, self.d)

    def tod(self):
        return self.h * 3600 + self.mi * 60 + self.s


def wall(y, mo, d, h, mi, s):
    """The instant of local fields, carried over as a calendar does."""
    months = y * 12 + (mo - 1)
    y2, m2 = divmod(months, 12)
    naive = datetime(y2, m2 + 1, 1) + timedelta(days=d - 1, hours=h, minutes=mi, seconds=s)
    return int(naive.replace(tzinfo=TZ, fold=0).timestamp())


def at_local(y, mo, d, h, mi, s):
    return Moment(wall(y, mo, d, h, mi, s))


def on_date(day, time):
    return at_local(day.y, day.mo, day.d, time.h, time.mi, time.s)


def parse(text):
    """Local time from 19, 16, 10 or 8 characters; None when unreadable."""
    if not isinstance(text, str):
        return None
    forms = {19: r"(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)", 16: r"(\d+)-(\d+)-(\d+) (\d+):(\d+)",
             10: r"(\d+)-(\d+)-(\d+)", 8: r"(\d+):(\d+):(\d+)"}
    form = forms.get(len(text))
    m = form and re.fullmatch(form, text)
    if not m:
        return None
    f = [int(x) for x in m.groups()]
    if len(text) == 8:
        y, mo, d, (h, mi, s) = 1970, 1, 1, f
    else:
        y, mo, d = f[:3]
        h, mi, s = (f[3:] + [0, 0, 0])[:3]
        if not (1 <= mo <= 12 and 1 <= d <= 31) or y > 9999:
            return None
    if h > 23 or mi > 59 or s > 59:
        return None
    return at_local(y, mo, d, h, mi, s)


def midnight(m):
    return at_local(m.y, m.mo, m.d, 0, 0, 0)


def month_day(text):
    m = re.fullmatch(r"(.{3}),(\d+)", text) if isinstance(text, str) else None
    if not m or m.group(1) not in MONTHS:
        return None
    return MONTHS.index(m.group(1)) + 1, int(m.group(2))


# ---- the item ------------------------------------------------------------------------------


class Item:
    pass


def read(doc):
    """The item of a JSON object, or None when it is refused."""
    if not isinstance(doc, dict):
        return None
    start = parse(doc.get("startDate"))
    if start is None:
        return None
    it = Item()
    it.start = midnight(start)
    end = parse(doc.get("endDate"))
    it.end = midnight(end) if end is not None else None
    ex = doc.get("excludes") if isinstance(doc.get("excludes"), dict) else {}
    it.ranges = []
    for r in ex.get("range", []) if isinstance(ex.get("range"), list) else []:
        a, b = parse(r.get("start")) if isinstance(r, dict) else None, parse(r.get("end")) if isinstance(r, dict) else None
        if a is not None and b is not None:
            it.ranges.append((a.epoch, b.epoch))
    it.events = []
    for e in ex.get("event", []) if isinstance(ex.get("event"), list) else []:
        if not isinstance(e, dict) or parse(e.get("start")) is None:
            continue
        move, moved_end = e.get("move"), e.get("end")
        if isinstance(move, str) and isinstance(moved_end, str) and move and moved_end:
            a, b = parse(move), parse(moved_end)
            if a is None or b is None:
                continue
            it.events.append((parse(e["start"]).epoch, a.epoch, b.epoch))
        else:
            it.events.append((parse(e["start"]).epoch, 0, 0))
    it.once = it.week = None
    rep = doc.get("repeat") if isinstance(doc.get("repeat"), dict) else {}
    if rep.get("type") == "once":
        t = rep.get("time") if isinstance(rep.get("time"), dict) else {}
        a, b = parse(t.get("start")), parse(t.get("end"))
        if a is not None and b is not None:
            it.once = (a, b)
    elif rep.get("type") == "week":
        days = 0
        for name in rep.get("days", []) if isinstance(rep.get("days"), list) else []:
            if isinstance(name, str) and name in DAYS:
                days |= 1 << DAYS.index(name)
        windows = []
        for w in rep.get("time", []) if isinstance(rep.get("time"), list) else []:
            if isinstance(w, dict):
                a, b = parse(w.get("start")), parse(w.get("end"))
                if a is not None and b is not None:
                    windows.append((a, b))
        ranges = []
        for r in rep.get("range", []) if isinstance(rep.get("range"), list) else []:
            if isinstance(r, dict):
                a, b = month_day(r.get("start")), month_day(r.get("end"))
                if a and b:
                    ranges.append(a + b)
        it.week = (days, windows, ranges)
    return it


def covering(it, t):
    for a, b in it.ranges:
        if a <= t < b:
            return (a, b)
    return None


def next_range(it, t):
    best = None
    for r in it.ranges:
        if r[1] > t and (best is None or r[0] < best[0]):
            best = r
    return best


def last_range(it, t):
    best = None
    for r in it.ranges:
        if r[1] < t and (best is None or r[1] > best[1]):
            best = r
    return best


def once_at(it, t):
    ws = on_date(it.start, it.once[0]).epoch
    if it.end is not None:
        we = on_date(it.end, it.once[1]).epoch
    else:
        we = wall(1900, 1, 0, it.once[1].h, it.once[1].mi, it.once[1].s) % (1 << 64)
    if t < ws:
        n = next_range(it, it.start.epoch)
        if n and n[0] < we:
            we = n[0]
        return UNACTIVE, ws, we
    if t < we:
        n = next_range(it, t)
        if n and n[0] <= t:
            ws = n[1]
            cur = n
            while True:
                after = next_range(it, cur[1])
                if after and after[0] < cur[1] and after != cur:
                    ws = after[1]
                    cur = after
                else:
                    break
            f = next_range(it, ws)
            if f and f[0] < we:
                we = f[0]
            return UNACTIVE, ws, we
        if n and n[0] < we:
            we = n[0]
        last = last_range(it, t)
        if last and last[1] > ws:
            ws = last[1]
        return ACTIVE, ws, we
    return ENDED, NEVER, NEVER


def week_at(it, t):
    days, windows, mdays = it.week
    if it.end is not None and t >= it.end.epoch:
        return ENDED, NEVER, NEVER
    pos = it.start if t < it.start.epoch else Moment(t)
    limit = it.end.epoch if it.end is not None else at_local(pos.y, pos.mo, pos.d + 1460, pos.h, pos.mi, pos.s).epoch
    for _ in range(365):
        if pos.epoch >= limit:
            break
        r = covering(it, pos.epoch)
        if r:
            pos = Moment(r[1])
            continue
        day_ok = bool(days & 0x80) or bool(days & (1 << pos.wday))
        range_ok = not mdays or any(
            wall(pos.y, sm, sd, 0, 0, 0) <= pos.epoch < wall(pos.y, em, ed, 0, 0, 0) for sm, sd, em, ed in mdays)
        if day_ok and range_ok:
            cursor = pos
            while True:
                best = None
                for a, b in windows:
                    e = on_date(cursor, b)
                    if e.epoch > cursor.epoch and (best is None or a.tod() < best[0].tod()):
                        best = (a, b, e)
                if best is None:
                    break
                start, end = on_date(cursor, best[0]).epoch, best[2].epoch
                if any(ev[0] == start for ev in it.events) or end <= t:
                    cursor = best[2]
                    continue
                moved = None
                for ev in it.events:
                    if ev[1] and ev[2] and ev[2] > t and (moved is None or ev[1] < moved[1]):
                        moved = ev
                if moved and moved[1] < start:
                    start, end = moved[1], moved[2]
                return (UNACTIVE if t < start else ACTIVE), start, end
        pos = at_local(pos.y, pos.mo, pos.d + 1, 0, 0, 0)
    return ENDED, NEVER, NEVER


def process(it, t):
    if it.once:
        return once_at(it, t)
    if it.week:
        return week_at(it, t)
    return CALCULATING, 0, 0


def listing(it, a, b, most):
    fa, fb = parse(a), parse(b)
    if fa is None or fb is None or (not it.once and not it.week):
        return None
    cursor, until = fa.epoch, fb.epoch
    if it.week:
        cursor = max(cursor, it.start.epoch)
        if it.end is not None:
            until = min(until, it.end.epoch)
    out = []
    for _ in range(365):
        if cursor >= until:
            break
        state, s, e = process(it, cursor)
        if state not in (UNACTIVE, ACTIVE) or s >= until:
            break
        out.append([Moment(s).text(), Moment(e).text()])
        if most >= 1 and len(out) >= most:
            break
        if e == 0:
            break
        cursor = e
    return out


# ---- random items ---------------------------------------------------------------------------------


def random_case(rng):
    base = datetime(2025, 1, 1) + timedelta(days=rng.randrange(0, 700))

    def date(dt):
        return dt.strftime("%Y-%m-%d")

    def tod():
        # Times at the night hours of the daylight-saving changes turn up often.
        h = rng.choice([0, 1, 2, 2, 3, 6, 8, 12, 17, 22, 23])
        return "%02d:%02d:00" % (h, rng.choice([0, 15, 30, 45]))

    doc = {"uuid": "00000000-0000-4000-8000-%012d" % rng.randrange(10 ** 6), "title": "item",
           "startDate": date(base), "holidays": "ignore", "priority": 0, "outputs": ["A"],
           "value": {"enabled": True, "value": 1.5}}
    if rng.random() < 0.7:
        doc["endDate"] = date(base + timedelta(days=rng.randrange(1, 500)))
    ranges = []
    for _ in range(rng.randrange(0, 3)):
        a = base + timedelta(days=rng.randrange(-30, 400))
        b = a + timedelta(days=rng.randrange(0, 20), hours=rng.choice([0, 0, 5]))
        ranges.append({"start": date(a) if rng.random() < 0.7 else a.strftime("%Y-%m-%d %H:%M:%S"),
                       "end": date(b) if b.hour == 0 else b.strftime("%Y-%m-%d %H:%M:%S")})
    events = []
    doc["excludes"] = {"range": ranges, "event": events}
    if rng.random() < 0.3:
        a, b = tod(), tod()
        if rng.random() < 0.2:
            a = "25:00:00"
        doc["repeat"] = {"type": "once", "time": {"start": a, "end": b}}
        if "endDate" not in doc:
            doc["endDate"] = date(base + timedelta(days=rng.randrange(0, 40)))
    else:
        days = rng.sample(DAYS[:7], rng.randrange(0, 8))
        if rng.random() < 0.1:
            days = ["all"]
        if rng.random() < 0.1:
            days.append("Mon")
        windows = []
        for _ in range(rng.randrange(0, 4)):
            a = tod()
            h = int(a[:2]) + rng.randrange(1, 6)
            windows.append({"start": a, "end": "%02d:%s" % (min(h, 23), a[3:])})
        mdays = []
        for _ in range(rng.choice([0, 0, 1, 2])):
            m1, m2 = rng.randrange(1, 13), rng.randrange(1, 13)
            mdays.append({"start": "%s,%d" % (MONTHS[m1 - 1], rng.randrange(1, 32)),
                          "end": "%s,%d" % (MONTHS[m2 - 1] if rng.random() < 0.95 else "oct", rng.randrange(1, 32))})
        doc["repeat"] = {"type": "week", "every": 1, "days": days, "time": windows, "range": mdays}
        # Single occurrences cancelled or moved: on a window's start of some day.
        for _ in range(rng.randrange(0, 3)):
            if not windows:
                break
            day = base + timedelta(days=rng.randrange(0, 30))
            start = date(day) + " " + rng.choice(windows)["start"]
            if rng.random() < 0.5:
                events.append({"start": start})
            else:
                mv = day + timedelta(days=rng.randrange(0, 5), hours=rng.randrange(0, 20))
                events.append({"start": start, "move": mv.strftime("%Y-%m-%d %H:%M:%S"),
                               "end": (mv + timedelta(hours=rng.randrange(1, 6))).strftime("%Y-%m-%d %H:%M:%S")})
    first = int(base.replace(tzinfo=timezone.utc).timestamp())
    moments = [first + rng.randrange(-5 * 86400, 400 * 86400) for _ in range(4)]
    # Moments on the hour boundaries of windows and changes.
    moments += [first + 86400 * rng.randrange(0, 300) + 3600 * rng.randrange(0, 24) for _ in range(2)]
    lists = []
    for _ in range(2):
        a = base + timedelta(days=rng.randrange(-5, 300), hours=rng.randrange(0, 24))
        b = a + timedelta(days=rng.randrange(0, 60))
        lists.append([a.strftime("%Y-%m-%d %H:%M:%S"), b.strftime("%Y-%m-%d"), rng.choice([0, 0, 1, 3, 50])])
    return {"item": doc, "moments": moments, "lists": lists}


def main():
    global TZ
    request = json.load(sys.stdin)
    zone = request["tz"]
    TZ = posix_zone(zone["posix"]) if isinstance(zone, dict) else ZoneInfo(zone)
    cases = request.get("cases")
    if cases is None:
        rng = random.Random(request.get("seed", 1))
        cases = [random_case(rng) for _ in range(request.get("count", 100))]
        if request.get("items_only"):
            json.dump({"cases": cases}, sys.stdout)
            return
    for case in cases:
        it = read(case["item"])
        case["valid"] = it is not None
        case["process"] = [list(process(it, t)) for t in case["moments"]] if it else []
        case["listed"] = [listing(it, a, b, m) for a, b, m in case["lists"]] if it else []
    json.dump({"cases": cases}, sys.stdout)


if __name__ == "__main__":
    main()
