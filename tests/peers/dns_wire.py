#!/usr/bin/env python3
"""DNS messages read and written by dnspython, for the codec tests.

dnspython (Debian's python3-dnspython) knows plain DNS; the two mDNS bits
(RFC 6762: the unicast-response bit of a question's class, the cache-flush
bit of a record's class) are handled here with a walk over the message that
uses dnspython's own name decoder. It shares no code with the controller.

  describe  stdin: a message as hex. Prints one line per part:
              H id=<id> flags=<hex> <qd> <an> <ns> <ar>
              Q <name> <type> <class> qu=<0|1>
              R <an|ns|ar> <name> <type> <class> flush=<0|1> ttl=<ttl> <data>
            with names as their labels joined by "." and the data of
            A/AAAA (address text), PTR (name), SRV (priority weight port
            target), TXT (strings joined by "|"), NSEC (next name and type
            numbers); "-" for other types. Prints "ERROR <text>" when
            dnspython refuses the message.
  build     stdin: JSON {"id", "response", "questions": [{"name", "type",
            "qu"}], "records": [{"section", "name", "type", "ttl", "flush",
            "data"}]} where data is in zone-file text form. Prints the
            message as hex, names compressed the way dnspython does.
"""

import ipaddress
import json
import struct
import sys

import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

SECTIONS = ("an", "ns", "ar")


def text(name):
    return ".".join(label.decode("latin-1") for label in name.labels if label)


def walk(wire):
    """Yields (kind "Q" or "R", section index, owner offset, class offset,
    rdata offset, rdata length) for every question and record in order."""
    qd, an, ns, ar = struct.unpack(">HHHH", wire[4:12])
    pos = 12
    for i in range(qd):
        owner = pos
        _, used = dns.name.from_wire(wire, pos)
        pos += used
        yield ("Q", i, owner, pos + 2, 0, 0)
        pos += 4
    for section, count in enumerate((an, ns, ar)):
        for i in range(count):
            owner = pos
            _, used = dns.name.from_wire(wire, pos)
            pos += used
            rdlen = struct.unpack(">H", wire[pos + 8:pos + 10])[0]
            yield ("R", section, owner, pos + 2, pos + 10, rdlen)
            pos += 10 + rdlen


def rdata_text(rd):
    t = rd.rdtype
    if t in (dns.rdatatype.A, dns.rdatatype.AAAA):
        return ipaddress.ip_address(rd.address).compressed
    if t == dns.rdatatype.PTR:
        return text(rd.target)
    if t == dns.rdatatype.SRV:
        return "%d %d %d %s" % (rd.priority, rd.weight, rd.port, text(rd.target))
    if t == dns.rdatatype.TXT:
        return "|".join(s.decode("latin-1") for s in rd.strings)
    if t == dns.rdatatype.NSEC:
        types = []
        for window, bitmap in rd.windows:
            for i, byte in enumerate(bitmap):
                for bit in range(8):
                    if byte & (0x80 >> bit):
                        types.append(str(window * 256 + i * 8 + bit))
        return " ".join([text(rd.next)] + types)
    return "-"


def describe(wire):
    parts = list(walk(wire))
    plain = bytearray(wire)
    for part in parts:
        plain[part[3]] &= 0x7F
    plain = bytes(plain)
    # The whole message must parse as plain DNS once the mDNS bits are off.
    dns.message.from_wire(plain)
    qid, flags, qd, an, ns, ar = struct.unpack(">HHHHHH", wire[:12])
    lines = ["H id=%d flags=%04x %d %d %d %d" % (qid, flags, qd, an, ns, ar)]
    for kind, index, owner, cls_at, rd_at, rdlen in parts:
        name, _ = dns.name.from_wire(plain, owner)
        rtype, rclass = struct.unpack(">HH", plain[cls_at - 2:cls_at + 2])
        top = wire[cls_at] >> 7
        if kind == "Q":
            lines.append("Q %s %d %d qu=%d" % (text(name), rtype, rclass, top))
            continue
        ttl = struct.unpack(">I", plain[cls_at + 2:cls_at + 6])[0]
        if rtype in (dns.rdatatype.A, dns.rdatatype.AAAA, dns.rdatatype.PTR, dns.rdatatype.SRV,
                     dns.rdatatype.TXT, dns.rdatatype.NSEC):
            rd = dns.rdata.from_wire(dns.rdataclass.IN, rtype, plain, rd_at, rdlen)
            data = rdata_text(rd)
        else:
            data = "-"
        lines.append("R %s %s %d %d flush=%d ttl=%d %s" % (SECTIONS[index], text(name), rtype, rclass, top, ttl,
                                                         data))
    return lines


def build(layout):
    m = dns.message.Message(id=layout.get("id", 0))
    m.flags = 0x8400 if layout.get("response") else 0
    for q in layout.get("questions", []):
        m.find_rrset(m.question, dns.name.from_text(q["name"]), dns.rdataclass.IN, q["type"], create=True,
                     force_unique=True)
    sections = {"an": m.answer, "ns": m.authority, "ar": m.additional}
    for r in layout.get("records", []):
        rd = dns.rdata.from_text(dns.rdataclass.IN, r["type"], r["data"])
        rrset = m.find_rrset(sections[r["section"]], dns.name.from_text(r["name"]), dns.rdataclass.IN, rd.rdtype,
                             create=True, force_unique=True)
        rrset.add(rd, r.get("ttl", 120))
    wire = bytearray(m.to_wire())
    bits = [1 if q.get("qu") else 0 for q in layout.get("questions", [])]
    # Records in the order they are written: answer, authority, additional.
    ordered = [r for s in SECTIONS for r in layout.get("records", []) if r["section"] == s]
    bits += [1 if r.get("flush") else 0 for r in ordered]
    for part, bit in zip(walk(bytes(wire)), bits):
        if bit:
            wire[part[3]] |= 0x80
    return bytes(wire)


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else "describe"
    data = sys.stdin.read()
    if command == "build":
        print(build(json.loads(data)).hex())
        return
    wire = bytes.fromhex(data.strip())
    try:
        print("\n".join(describe(wire)))
    except Exception as e:  # dnspython's refusal, as a line the test can show
        print("ERROR %s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    main()
