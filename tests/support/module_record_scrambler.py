#!/usr/bin/python3
"""The module-record obfuscation, written from its description, for making and checking
stored module containers in tests.

Each byte at absolute position p is XORed with the XOR of the six key tables'
bytes at p modulo each table's length. The tables are read from the agent's own
legacy/ModuleRecordKeys.def, the one list of them.

As a module: descramble(data, start) -> bytes. As a program:
    module_record_scrambler.py START < input > output
"""

import os
import re
import sys

_KEYS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                          "legacy", "ModuleRecordKeys.def")


def _strip_comments(text):
    return "\n".join(line.split("//", 1)[0] for line in text.splitlines())


def load_keys(path=_KEYS_FILE):
    with open(path, encoding="ascii") as f:
        text = _strip_comments(f.read())
    tables = []
    for match in re.finditer(r"MODULE_RECORD_KEY\(\s*(\w+)\s*,([^)]*)\)", text):
        values = [int(v, 16) for v in re.findall(r"0x[0-9A-Fa-f]{1,2}\b", match.group(2))]
        tables.append(bytes(values))
    if len(tables) != 6 or len({len(t) for t in tables}) != 6:
        raise ValueError(f"{path}: six key tables of different lengths expected")
    return tables


_TABLES = load_keys()


def descramble(data, start=0):
    out = bytearray(data)
    for i in range(len(out)):
        p = start + i
        key = 0
        for table in _TABLES:
            key ^= table[p % len(table)]
        out[i] ^= key
    return bytes(out)


if __name__ == "__main__":
    start = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    sys.stdout.buffer.write(descramble(sys.stdin.buffer.read(), start))
