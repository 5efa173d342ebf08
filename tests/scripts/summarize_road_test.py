#!/usr/bin/env python3
"""The demo's module road summary (scripts/demo/summarize_road.py) over the agent's log folder:
the agent starts a log file each day, so a run that goes past midnight logs its later update
runs into the next day's file, and the road must be read from every day's file in turn.

    summarize_road_test.py
"""

import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "demo"))
import summarize_road  # noqa: E402

failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def write(path, lines):
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))


with tempfile.TemporaryDirectory() as folder:
    logs = os.path.join(folder, "Logs")
    os.mkdir(logs)
    # Written in the reverse of their days' order, so that the folder's listing order does not
    # happen to be the right one.
    write(os.path.join(logs, "norvs_hva-2027-01-01.log"), [
        "2027-01-01 00:00:33 1 Error: ModuleInstallRun: refused the update file "
        "http://127.0.0.1:1/loader.nup: its digest check failed: the SHA-256 digest of its "
        "payload begins 8848, the signed one 0BE0",
        "2027-01-01 00:00:33 1 Debug: NORV Modules Updater: failed(1101)",
    ])
    write(os.path.join(logs, "norvs_hva-2026-12-31.log"), [
        "2026-12-31 23:59:20 1 Info: NORV Modules: Modules were successfully downloaded",
        "2026-12-31 23:59:21 1 Info: NORV Modules: loaded module loader (5.0.1234 build 1234)",
    ])
    # Not a log of the agent's: its lines are not the road's.
    write(os.path.join(logs, "notes.txt"), ["NORV Modules Updater: failed(1)"])
    modules = os.path.join(folder, "Modules")
    os.mkdir(modules)
    absent = os.path.join(folder, "absent")

    facts = summarize_road.road_facts(absent, modules, logs, absent)
    check("runs of both days, in their order", facts["runs"], ["0", "1101"])
    check("the loader loaded on the first day", facts["loaded"], ["5.0.1234 build 1234"])
    check("the refusal logged on the second day", facts["refused"],
          [["http://127.0.0.1:1/loader.nup", "its digest check failed: the SHA-256 digest of "
            "its payload begins 8848, the signed one 0BE0"]])

    one_day = summarize_road.road_facts(
        absent, modules, os.path.join(logs, "norvs_hva-2026-12-31.log"), absent)
    check("one log file alone", one_day["runs"], ["0"])

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("summarize_road: the road read from every day's log")
