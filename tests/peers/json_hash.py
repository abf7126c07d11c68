"""The hash by which a client checks its copy of a device list or point list.

A client computes it from the same document the unit hashes: the CRC-32
(zlib.crc32, IEEE 802.3) of json.dumps(document, sort_keys=True,
separators=(',', ':')), and for the combined points hash the CRC-32 run on
over each device's hash written as lower-case hex without leading zeros.

Reads one request per line on stdin, each a JSON object:
  {"doc": <any JSON>}          -> "<crc32 decimal> <the dumped text>"
  {"combined": [h1, h2, ...]}  -> "<crc32 decimal>"
and prints one answer line per request.
"""
import json
import sys
import zlib


def document_hash(document):
    text = json.dumps(document, sort_keys=True, separators=(',', ':'))
    return zlib.crc32(text.encode('ascii')), text


def combined_hash(hashes):
    crc = 0
    for h in hashes:
        crc = zlib.crc32(b'%x' % h, crc)
    return crc


for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    request = json.loads(line)
    if 'doc' in request:
        crc, text = document_hash(request['doc'])
        print(crc, text)
    else:
        print(combined_hash(request['combined']))
