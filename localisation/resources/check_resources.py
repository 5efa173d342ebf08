#!/usr/bin/python3
"""Checks the translation-resource files against the facts the catalogue must keep.

    check_resources.py <folder holding en_US.txt and its translations>

English: the number of ids of every group and the range of numbers they span; the two
English-only ids; the id -1 and the 32 report labels of group 0x7100000 as the only empty
texts; the product name in group 0x1010000. Every translation: the same ids as English less
the English-only two, empty exactly where English is, and per id the same fields as the
English text: numbered fields ("{0}"), plural selections with their selectors, named fields
("{productName}"), field values in doubled apostrophes ("''{0}''"), HTML tags and the
written-out line ends ("\\r\\n"). Every file: it parses (see make_resource_table.py) and
uses only the system's own names.

The name check is a guard, not a proof: a word written with a capital letter after its first
one, or in capitals only (the way most product and company names are written), must be one
of the technology words below. A name spelt like an ordinary word passes; that one takes a
reviewer.
Prints every fault and exits 1, or prints a summary and exits 0.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_resource_table import LANGUAGE_OF_FILE, ResourceFileError, read_rows  # noqa: E402

# group: (ids in English, first number, last number)
ENGLISH_GROUPS = {
    0x1: (838, 0x1, 0xC200),
    0x2: (34, 0x1, 0x1001),
    0x3: (26, 0x1, 0x1B),
    0x4: (52, 0x1, 0x34),
    0x5: (8, 0x1, 0x8),
    0x6: (23, 0x1, 0x18),
    0x7: (2, 0x1, 0x2),
    0x8: (5, 0x1, 0x5),
    0x9: (6, 0x1, 0x6),
    0xF: (52, 0x1, 0x41),
    0x40: (14, 0x2, 0xF),
    0xBB: (5, 0x28, 0x30),
    0x1010000: (4, 0x1, 0x4),
    0x7100000: (1819, 0x8, 0xA51),
    0xFFFFFFFF: (1, 0xFFFFFFFF, 0xFFFFFFFF),
}
ENGLISH_TOTAL = 2889
ENGLISH_ONLY = [(0x1, 0x5B0), (0x1, 0x1512)]
EMPTY_ID = (0xFFFFFFFF, 0xFFFFFFFF)
EMPTY_REPORT_LABELS = 32
PRODUCT_GROUP = 0x1010000
PRODUCT_NAME = "Norv Bastion"

# Words in capitals or with inner capitals that the texts may use: units, protocols, formats,
# hash and address kinds, and the field names of the message syntax.
TECHNOLOGY_WORDS = {
    "API", "APFS", "BIOS", "CD", "CPU", "CSV", "DNS", "DVD", "FAT32", "GB", "HFS", "HTML",
    "ICMP", "ICMPv6", "ID", "IP", "IPv4", "IPv6", "JSON", "JavaScript", "MAC", "MB", "MD5",
    "MITRE", "NTFS", "PDF", "SHA", "SMTP", "TCP", "UDP", "URL", "USB", "UUID", "XML", "exFAT",
    "kB", "OK", "PC",
}
# Named fields ("{productName}"), the placeholders of the e-mail forms ("<DEVICE NAME>") and
# the written-out line ends ("\\r\\n") are no words.
FIELD = re.compile(r"\{[A-Za-z0-9_]+\}|<[A-Z ]+>|\\[rn]")
WORD = re.compile(r"[A-Za-z][A-Za-z0-9]*")


def marked_words(text):
    """The words of a text written in capitals or with a capital after the first letter."""
    text = FIELD.sub(" ", text)
    for word in WORD.findall(text):
        if len(word) > 1 and any(c.isupper() for c in word[1:]):
            yield word


def check_names(language, rows, faults):
    for (group, number), raw in rows.items():
        for word in marked_words(raw.decode("utf-8")):
            if word not in TECHNOLOGY_WORDS:
                faults.append(f"{language} {group:X}:{number:X}: the word \"{word}\" is no "
                              "technology word of the catalogue (a product or company name?)")


def check_english(rows, faults):
    if len(rows) != ENGLISH_TOTAL:
        faults.append(f"EN_US: {len(rows)} ids, not {ENGLISH_TOTAL}")
    by_group = {}
    for group, number in rows:
        by_group.setdefault(group, []).append(number)
    for group in sorted(set(by_group) | set(ENGLISH_GROUPS)):
        numbers = sorted(by_group.get(group, []))
        if group not in ENGLISH_GROUPS:
            faults.append(f"EN_US: group {group:X} is no group of the catalogue")
            continue
        count, first, last = ENGLISH_GROUPS[group]
        if len(numbers) != count:
            faults.append(f"EN_US: group {group:X} holds {len(numbers)} ids, not {count}")
        if numbers and (numbers[0] != first or numbers[-1] != last):
            faults.append(f"EN_US: group {group:X} spans {numbers[0]:X} to {numbers[-1]:X}, "
                          f"not {first:X} to {last:X}")
    for pair in ENGLISH_ONLY + [EMPTY_ID]:
        if pair not in rows:
            faults.append(f"EN_US: the id {pair[0]:X}:{pair[1]:X} is missing")
    empty = [pair for pair, text in rows.items() if text == b""]
    empty_labels = [pair for pair in empty if pair[0] == 0x7100000]
    if len(empty_labels) != EMPTY_REPORT_LABELS:
        faults.append(f"EN_US: {len(empty_labels)} empty texts in group 7100000, "
                      f"not {EMPTY_REPORT_LABELS}")
    for pair in empty:
        if pair != EMPTY_ID and pair[0] != 0x7100000:
            faults.append(f"EN_US: the text of {pair[0]:X}:{pair[1]:X} is empty")
    if rows.get(EMPTY_ID, b"") != b"":
        faults.append("EN_US: the id -1 must be the empty text")


def check_product_name(language, rows, faults):
    for number in range(ENGLISH_GROUPS[PRODUCT_GROUP][1], ENGLISH_GROUPS[PRODUCT_GROUP][2] + 1):
        text = rows.get((PRODUCT_GROUP, number))
        if text is not None and text.decode("utf-8") != PRODUCT_NAME:
            faults.append(f"{language} {PRODUCT_GROUP:X}:{number:X}: the product name is "
                          f"\"{text.decode('utf-8')}\", not \"{PRODUCT_NAME}\"")


NUMBERED_FIELD = re.compile(r"\{([0-9]+)\}")
NAMED_FIELD = re.compile(r"\{([A-Za-z][A-Za-z0-9_]*)\}")
PLURAL = re.compile(r"\{([0-9]+), *plural,")
SELECTOR = re.compile(r"(=[0-9]+|zero|one|two|few|many|other) *\{")
QUOTED_FIELD = re.compile(r"''\{([0-9]+)\}''")
HTML_TAG = re.compile(r"</?([a-z][a-z0-9]*)\b[^>]*>")
LINE_END = re.compile(r"\\r\\n")


def plural_selectors(text):
    """Per plural selection, its field and the selectors in the order written."""
    found = []
    for match in PLURAL.finditer(text):
        depth, i, selectors = 1, match.end(), []
        while i < len(text) and depth:
            if depth == 1:
                selector = SELECTOR.match(text, i)
                if selector:
                    selectors.append(selector.group(1))
                    i = selector.end()
                    depth += 1
                    continue
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        found.append((match.group(1), tuple(selectors)))
    return found


# (what the fault names, the fields of a text that must agree)
FIELD_RULES = [
    ("numbered fields", lambda t: sorted(NUMBERED_FIELD.findall(t))),
    ("plural selections", plural_selectors),
    ("named fields", lambda t: sorted(NAMED_FIELD.findall(t))),
    ("fields in doubled apostrophes", lambda t: sorted(QUOTED_FIELD.findall(t))),
    ("HTML tags", lambda t: sorted(m.group(0).split()[0].rstrip(">") for m in HTML_TAG.finditer(t))),
    ("written-out line ends", lambda t: len(LINE_END.findall(t))),
]


def check_translation(language, rows, english, faults):
    expected = set(english) - set(ENGLISH_ONLY)
    for pair in sorted(expected - set(rows)):
        faults.append(f"{language}: the id {pair[0]:X}:{pair[1]:X} is missing")
    for pair in rows:
        if pair not in english:
            faults.append(f"{language}: the id {pair[0]:X}:{pair[1]:X} is not in English")
    for pair in ENGLISH_ONLY:
        if pair in rows:
            faults.append(f"{language}: the English-only id {pair[0]:X}:{pair[1]:X} is present")
    for pair in sorted(set(rows) & expected):
        source, text = english[pair].decode("utf-8"), rows[pair].decode("utf-8")
        where = f"{language} {pair[0]:X}:{pair[1]:X}"
        if (source == "") != (text == ""):
            faults.append(f"{where}: empty in one language only")
        for name, fields in FIELD_RULES:
            if fields(source) != fields(text):
                faults.append(f"{where}: the {name} differ from English "
                              f"({fields(text)} against {fields(source)})")


def check_folder(folder):
    faults = []
    tables = {}
    for stem, language in LANGUAGE_OF_FILE.items():
        path = os.path.join(folder, stem + ".txt")
        try:
            tables[language] = read_rows(path)
        except (ResourceFileError, OSError) as e:
            faults.append(str(e))
    english = tables.get("EN_US")
    if english is not None:
        check_english(english, faults)
    for language, rows in tables.items():
        check_names(language, rows, faults)
        check_product_name(language, rows, faults)
        if language != "EN_US" and english is not None:
            check_translation(language, rows, english, faults)
    return tables, faults


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tables, faults = check_folder(sys.argv[1])
    for fault in faults:
        print(f"check_resources: {fault}", file=sys.stderr)
    if faults:
        return 1
    print("check_resources: " + ", ".join(f"{language} {len(rows)} ids"
                                          for language, rows in tables.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
