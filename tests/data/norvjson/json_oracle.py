#!/usr/bin/env python3
"""Python's json module as the oracle of the norvjson parser and writer.

  json_oracle.py generate CORPUS    writes one document per line: "A <json>" for ASCII text,
                                    "U <json>" for text with raw UTF-8
  json_oracle.py check CORPUS DIR   for line N reads DIR/N.narrow.bin and DIR/N.narrow.out
                                    (the stored document and the writer's copy of it) and,
                                    for ASCII lines, DIR/N.wide.bin and DIR/N.wide.out; prints
                                    one FAIL line per mismatch and a closing summary

Integers keep their kinds: -2^63 to 2^63-1 are signed nodes, 2^63 to 2^64-1 unsigned nodes,
anything larger a double.
"""
import json
import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import document_layout as layout  # noqa: E402

EDGE_NUMBERS = [2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, int("9" * 20), 1e-5, 0.1, 1.5e300,
                -0.0, 0, -1]
ALPHABET = ("abcdefghijklmnopqrstuvwxyz ABC\"\\/\b\f\n\r\t\x01\x1f\x7f"
            "\u00e9\u00fc\u4e2d\u6587\U0001F600\U00010348")


def random_text(rng, longest=24):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, longest)))


def random_scalar(rng):
    pick = rng.randint(0, 7)
    if pick == 0:
        return rng.choice(EDGE_NUMBERS)
    if pick == 1:
        return rng.randint(-2**70, 2**70)
    if pick == 2:
        return rng.uniform(-1e6, 1e6)
    if pick == 3:
        return rng.choice([True, False, None])
    return random_text(rng)


def random_value(rng, depth):
    if depth == 0 or rng.random() < 0.4:
        return random_scalar(rng)
    if rng.random() < 0.5:
        return [random_value(rng, depth - 1) for _ in range(rng.randint(0, 6))]
    members = {}
    for _ in range(rng.randint(0, 6)):
        members[random_text(rng, 10)] = random_value(rng, depth - 1)
    return members


def corpus():
    rng = random.Random(1729)
    documents = [EDGE_NUMBERS, {"lone": "\ud800", "pair": "\U0001F600", "zero": "a\u0000b"}]
    documents += [random_value(rng, 5) for _ in range(150)]
    # Records, as the update engine's manifests are.
    documents.append([{"name": "module%d" % i, "version": [1, i, 2 * i], "size": i * 4096,
                       "hash": "%064x" % (i * 7919), "optional": i % 3 == 0}
                      for i in range(400)])
    # Member indexes of each width, and documents long enough for several marks.
    for count in (33, 40, 300, 70000):
        documents.append({"k%d" % ((i * 7919) % count): i for i in range(count)})
    return documents


def generate(path):
    with open(path, "w", encoding="utf-8") as out:
        for i, document in enumerate(corpus()):
            # The first documents hold a lone surrogate, which only an escape can carry.
            ascii_only = i < 2 or i % 3 != 1
            text = json.dumps(document, ensure_ascii=ascii_only)
            out.write(("A " if ascii_only else "U ") + text + "\n")


def same_number(expected, got):
    if isinstance(expected, float) or isinstance(got, float):
        if isinstance(expected, float) and math.isnan(expected):
            return isinstance(got, float) and math.isnan(got)
        return float(expected) == float(got)
    return expected == got


def compare_document(expected, got, where, failures):
    """The stored document against json's reading, node kinds included."""
    if isinstance(expected, bool):
        if got is not expected:
            failures.append("%s: %r stored as %r" % (where, expected, got))
    elif isinstance(expected, int):
        if -2**63 <= expected < 2**63:
            ok = isinstance(got, layout.Int) and got == expected
        elif expected < 2**64 and expected >= 0:
            ok = isinstance(got, layout.UInt) and got == expected
        else:
            ok = isinstance(got, float) and got == float(expected)
        if not ok:
            failures.append("%s: %r stored as %r (%s)" % (where, expected, got, type(got).__name__))
    elif isinstance(expected, float):
        if not isinstance(got, float) or not same_number(expected, got) or \
                math.copysign(1, expected) != math.copysign(1, got):
            failures.append("%s: %r stored as %r" % (where, expected, got))
    elif isinstance(expected, str) or expected is None:
        if got != expected or type(got) is not type(expected):
            failures.append("%s: %r stored as %r" % (where, expected, got))
    elif isinstance(expected, list):
        if not isinstance(got, list) or len(got) != len(expected) or \
                (got and isinstance(got[0], tuple)):
            failures.append("%s: array %r stored as %r" % (where, expected, got))
            return
        for i, (e, g) in enumerate(zip(expected, got)):
            compare_document(e, g, "%s[%d]" % (where, i), failures)
    elif isinstance(expected, dict):
        items = list(expected.items())
        if not isinstance(got, list) or len(got) != len(items) or \
                any(not isinstance(m, tuple) for m in got):
            failures.append("%s: object stored as %r" % (where, got))
            return
        for (key, e), (got_key, g) in zip(items, got):
            if key != got_key:
                failures.append("%s: key %r stored as %r" % (where, key, got_key))
            compare_document(e, g, "%s.%s" % (where, key), failures)


def compare_text(expected, got, where, failures):
    """The writer's copy, read back by json, against the original reading."""
    if isinstance(expected, (int, float)) and not isinstance(expected, bool):
        if isinstance(got, bool) or not isinstance(got, (int, float)) or not same_number(expected, got):
            failures.append("%s: %r written as %r" % (where, expected, got))
    elif isinstance(expected, list):
        if not isinstance(got, list) or len(got) != len(expected):
            failures.append("%s: %r written as %r" % (where, expected, got))
            return
        for i, (e, g) in enumerate(zip(expected, got)):
            compare_text(e, g, "%s[%d]" % (where, i), failures)
    elif isinstance(expected, dict):
        if not isinstance(got, dict) or list(got) != list(expected):
            failures.append("%s: %r written as %r" % (where, expected, got))
            return
        for key in expected:
            compare_text(expected[key], got[key], "%s.%s" % (where, key), failures)
    elif got != expected or type(got) is not type(expected):
        failures.append("%s: %r written as %r" % (where, expected, got))


def check(corpus_path, folder):
    failures = []
    widths = set()
    several_marks = 0
    with open(corpus_path, encoding="utf-8") as lines:
        entries = [line.rstrip("\n") for line in lines]
    for n, entry in enumerate(entries):
        tag, text = entry[0], entry[2:]
        expected = json.loads(text)
        forms = ["narrow"] + (["wide"] if tag == "A" else [])
        for form in forms:
            where = "%d.%s" % (n, form)
            try:
                with open(os.path.join(folder, "%d.%s.bin" % (n, form)), "rb") as f:
                    document = layout.Document(f.read())
                compare_document(expected, document.value(), where, failures)
                widths.update(w for _, w in document.index_widths)
                if form == "narrow":
                    marks = document.marks()
                    if len(document.data) < 10000 and len(marks) != 1:
                        failures.append("%s: %d marks in %d bytes" % (where, len(marks), len(document.data)))
                    several_marks += len(marks) > 1
                else:
                    misplaced = [o for o in document.string_text_offsets if o % 4 != 0]
                    if misplaced:
                        failures.append("%s: wide text at %r" % (where, misplaced[:5]))
                with open(os.path.join(folder, "%d.%s.out" % (n, form)), encoding="utf-8",
                          errors="surrogatepass") as f:
                    written = f.read()
                compare_text(expected, json.loads(written), where + " text", failures)
            except (layout.LayoutError, ValueError, OSError) as error:
                failures.append("%s: %s" % (where, error))
    for failure in failures[:50]:
        print("FAIL " + failure)
    print("checked %d documents, %d failures, index widths %s, %d with several marks" %
          (len(entries), len(failures), ",".join(str(w) for w in sorted(widths)), several_marks))


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2])
    else:
        check(sys.argv[2], sys.argv[3])
