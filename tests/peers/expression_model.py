#!/usr/bin/python3
"""An independent evaluator of metric expressions in IEEE binary32
(numpy.float32): the text is parsed by Python's own expression parser (the
same precedence and left association for + - * /, unary minus), and every
operation is carried out on float32 values, a division by zero (also by
-0) giving 0. Functions are the aggregates of a source.

Reads one JSON object per line {"text": .., "sources": {name: {"delta",
"last", "first", "avg", "min", "max", "sum", "count", "hasDelta",
"hasValues"}}} and prints {"bits": the float32 result as 8 hex digits
(little-endian bytes), "available": 0 or 1}.
"""
import ast
import json
import struct
import sys

import numpy as np

FIELDS = {"delta": "delta", "last": "last", "first": "first", "avg": "avg", "mean": "avg", "min": "min",
          "max": "max", "sum": "sum", "count": "count"}


def evaluate(node, sources):
    if isinstance(node, ast.Expression):
        return evaluate(node.body, sources)
    if isinstance(node, ast.Constant):
        return np.float32(node.value), True
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
        v, ok = evaluate(node.operand, sources)
        return np.float32(-v), ok
    if isinstance(node, ast.BinOp):
        a, oka = evaluate(node.left, sources)
        b, okb = evaluate(node.right, sources)
        with np.errstate(all="ignore"):
            if isinstance(node.op, ast.Add):
                r = np.float32(a + b)
            elif isinstance(node.op, ast.Sub):
                r = np.float32(a - b)
            elif isinstance(node.op, ast.Mult):
                r = np.float32(a * b)
            else:
                r = np.float32(0) if b == 0 else np.float32(a / b)
        return r, oka and okb
    if isinstance(node, ast.Call):
        function = node.func.id
        s = sources[node.args[0].id]
        field = FIELDS[function]
        if field == "delta":
            ok = bool(s["hasDelta"])
        elif field in ("sum", "count"):
            ok = True
        else:
            ok = bool(s["hasValues"])
        return np.float32(s[field]), ok
    raise ValueError("unexpected node %r" % node)


for line in sys.stdin:
    if not line.strip():
        continue
    c = json.loads(line)
    value, ok = evaluate(ast.parse(c["text"], mode="eval"), c["sources"])
    print(json.dumps({"bits": struct.pack("<f", value).hex(), "available": 1 if ok else 0}))
sys.stdout.flush()
