#!/usr/bin/python3
"""Sums up the demo's module road from what the update server stand-in recorded, what lies in
the agent's modules folder and what the agent logged (scripts/run.sh):

    summarize_road.py [--json] <requests.jsonl> <modules folder> <agent logs> <served folder>

<agent logs> is the agent's log folder, whose files (one a day) are read in name order, which is
the order of their days; or one log file.

Prints the update runs' results, the files fetched, the update files the agent refused (with
the check that refused each, as the agent logged it), the files installed (and whether each is
the served container byte for byte) and the module loader the framework loaded. Exits 1 when
the road did not get as far as a loaded loader that was fetched from the stand-in.
"""
import json
import os
import re
import sys


def log_lines(place):
    """The lines of the log file, or of every day's log of the folder in turn: a run that goes
    past midnight logs its later update runs into the next day's file."""
    paths = [place]
    if os.path.isdir(place):
        paths = sorted(os.path.join(place, n) for n in os.listdir(place) if n.endswith(".log"))
    for path in paths:
        with open(path, errors="replace") as f:
            yield from f


def road_facts(requests_path, modules, logs, served):
    fetched, conditional = [], []
    if os.path.exists(requests_path):
        with open(requests_path) as f:
            for line in f:
                request = json.loads(line)
                if request["method"] == "GET":
                    fetched.append(request["target"])
                    conditional.append(any(name.lower() == "if-none-match"
                                           for name, _ in request["headers"]))
    installed = {}
    if os.path.isdir(modules):
        for name in sorted(os.listdir(modules)):
            path = os.path.join(modules, name)
            if os.path.isfile(path):
                installed[name] = os.path.getsize(path)
    container = os.path.join(served, "vx000_64.dat")
    genuine = False
    if "vx000_64.dat" in installed and os.path.exists(container):
        with open(container, "rb") as a, open(os.path.join(modules, "vx000_64.dat"), "rb") as b:
            genuine = a.read() == b.read()
    runs, loaded, refused = [], [], []
    for line in log_lines(logs):
        refusal = re.search(r"refused the update file (\S+): (.*)$", line)
        if refusal:
            refused.append([refusal.group(1), refusal.group(2)])
        if "NORV Modules: Modules were successfully downloaded" in line:
            runs.append("0")
        failed = re.search(r"NORV Modules Updater: failed\(([0-9a-fA-F]+)\)", line)
        if failed:
            runs.append(failed.group(1))
        match = re.search(r"NORV Modules: loaded module loader \((.*)\)", line)
        if match:
            loaded.append(match.group(1))
    return {"runs": runs, "fetched": fetched, "conditional": conditional, "refused": refused,
            "installed": installed, "installed_is_served": genuine, "loaded": loaded}


def main():
    args = sys.argv[1:]
    as_json = args[:1] == ["--json"]
    if as_json:
        args = args[1:]
    facts = road_facts(*args)
    if as_json:
        print(json.dumps(facts))
    else:
        print("module update runs (result codes, hex): %s" % (", ".join(facts["runs"]) or "none"))
        print("fetched from the update server stand-in: %s" % (", ".join(
            target + (" (conditional)" if asked else "")
            for target, asked in zip(facts["fetched"], facts["conditional"])) or "nothing"))
        print("update files refused: %s" % ("; ".join(
            "%s (%s)" % (url, reason) for url, reason in facts["refused"]) or "none"))
        print("modules folder: %s%s" % (
            ", ".join("%s (%d bytes)" % item for item in facts["installed"].items()) or "empty",
            "; the loader is the served container" if facts["installed_is_served"] else ""))
        print("module loader loaded: %s" % ("; ".join(facts["loaded"]) or "none"))
    ok = facts["loaded"] and facts["installed_is_served"] and any(
        target.endswith("/loader.nup") for target in facts["fetched"])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
