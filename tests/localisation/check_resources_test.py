#!/usr/bin/python3
"""The resource checker accepts the committed files and rejects each kind of fault.

    check_resources_test.py <localisation/resources folder>

Every case copies the committed files into a temporary folder, breaks one fact and expects
the checker to exit 1 naming it.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = sys.argv[1]
CHECKER = os.path.join(HERE, "check_resources.py")


def edit_rows(path, change):
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    with open(path, "wb") as f:
        f.write(b"\n".join(change(lines)))


def drop(prefix):
    return lambda lines: [l for l in lines if not l.startswith(prefix)]


def replace(prefix, text):
    return lambda lines: [prefix + b"\t" + text if l.startswith(prefix + b"\t") else l
                          for l in lines]


def edit(prefix, old, new):
    """Replaces text inside the one row whose id is prefix."""
    def change(lines):
        out = []
        for l in lines:
            if l.startswith(prefix + b"\t"):
                assert old in l, (prefix, old)
                l = l.replace(old, new, 1)
            out.append(l)
        return out
    return change


def append(row):
    return lambda lines: lines[:-1] + [row, b""] if lines and lines[-1] == b"" else lines + [row]


# (what is broken, file, change, a text the fault must contain)
CASES = [
    ("a row of group 2 missing", "en_US.txt", drop(b"00000002:00000004"), "group 2 holds 33 ids"),
    ("an id past the group's range", "en_US.txt", append(b"00000005:00000009\tLate"),
     "group 5 spans 1 to 9"),
    ("an English-only id missing", "en_US.txt", drop(b"00000001:000005B0"), "1:5B0 is missing"),
    ("the id -1 missing", "en_US.txt", drop(b"FFFFFFFF:FFFFFFFF"), "FFFFFFFF:FFFFFFFF is missing"),
    ("an empty text outside the report labels", "en_US.txt", replace(b"00000003:00000001", b""),
     "the text of 3:1 is empty"),
    ("a report label no longer empty", "en_US.txt",
     lambda lines: replace(next(l.split(b"\t")[0] for l in lines
                                if l.startswith(b"07100000:") and l.endswith(b"\t")), b"X")(lines),
     "31 empty texts in group 7100000"),
    ("another product name", "en_US.txt", replace(b"01010000:00000002", b"Other Name"),
     "the product name is \"Other Name\""),
    ("a company-like name", "en_US.txt", replace(b"00000006:00000005", b"FooSoft Antivirus"),
     "the word \"FooSoft\""),
    ("a translation of an English-only id", "ja_JP.txt", append(b"00000001:000005B0\tx"),
     "English-only id 1:5B0"),
    ("a translation of an id English lacks", "uk_UA.txt", append(b"00000001:00000000\tx"),
     "1:0 is not in English"),
    ("a row without a tab", "zh_CN.txt", append(b"00000001:00000001"), "no tab after the id"),
    ("an id in small letters", "en_US.txt",
     lambda lines: [l.replace(b"0000000F:", b"0000000f:", 1) for l in lines], "capital hex"),
    ("a translation lacking an id", "ja_JP.txt", drop(b"00000004:00000007"),
     "JA_JP: the id 4:7 is missing"),
    ("a numbered field lost", "uk_UA.txt", edit(b"00000001:00000400", b" ''{1}''", b""),
     "UK_UA 1:400: the numbered fields differ"),
    ("a plural selector changed", "zh_CN.txt", edit(b"00000001:00000205", b"=5{", b"=6{"),
     "ZH_CN 1:205: the plural selections differ"),
    ("an HTML tag lost", "ja_JP.txt", edit(b"00000002:00000019", b"</b>", b""),
     "JA_JP 2:19: the HTML tags differ"),
    ("a single apostrophe", "uk_UA.txt", edit(b"00000001:00000400", b"''{0}''", b"'{0}''"),
     "UK_UA 1:400: the fields in doubled apostrophes differ"),
    ("a named field renamed", "ja_JP.txt", edit(b"00000040:00000006", b"{productName}", b"{productname}"),
     "JA_JP 40:6: the named fields differ"),
    ("a written-out line end lost", "zh_CN.txt", edit(b"00000040:0000000A", b"\\r\\n", b""),
     "ZH_CN 40:A: the written-out line ends differ"),
    ("the empty id given a text", "uk_UA.txt", replace(b"FFFFFFFF:FFFFFFFF", b"x"),
     "UK_UA FFFFFFFF:FFFFFFFF: empty in one language only"),
]


def run_checker(folder):
    return subprocess.run([sys.executable, CHECKER, folder], capture_output=True, text=True,
                          timeout=60)


def main():
    failures = []
    result = run_checker(HERE)
    if result.returncode != 0:
        failures.append(f"the committed files fail: {result.stderr.strip()}")
    for what, name, change, expected in CASES:
        with tempfile.TemporaryDirectory() as folder:
            for stem in ("en_US", "ja_JP", "uk_UA", "zh_CN"):
                shutil.copy(os.path.join(HERE, stem + ".txt"), folder)
            edit_rows(os.path.join(folder, name), change)
            result = run_checker(folder)
            if result.returncode != 1 or expected not in result.stderr:
                failures.append(f"{what}: exit {result.returncode}, expected \"{expected}\" in:\n"
                                f"{result.stderr.strip()}")
    for failure in failures:
        print(f"FAILED {failure}")
    passed = len(CASES) + 1 - len(failures)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
