#!/usr/bin/python3
"""Fails when a statement of the statement file was run by no test of the server suite on
MariaDB.

Each CTest process of the suite writes the numbers of the statements that its data-layer
connections ran on a server (tests/support/MariaDbServer.h, NORVS_STATEMENT_LOG) to
<log folder>/<process index>.log. A statement counts as run when one of those logs names it,
or when statements-run-inside.txt lists it as a part that only runs inside other statements.
Every statement left is named, with the file's own order, so that one added later without a
test is found by its name.

    check_statements_run.py <source folder> <log folder> <number of processes>
"""

import json
import pathlib
import re
import sys


def statement_numbers(definitions):
    """Name -> number of every id in ESqlStatement.def."""
    numbers = {}
    for match in re.finditer(r"^X\((\w+), (\d+)\)", definitions.read_text(), re.MULTILINE):
        numbers[match.group(1)] = int(match.group(2))
    return numbers


def listed_parts(path):
    """Names of statements-run-inside.txt: one a line, each with why after a '#'."""
    names = []
    for line in path.read_text().splitlines():
        text = line.split("#", 1)[0].strip()
        if text:
            names.append(text)
    return names


def main(arguments):
    if len(arguments) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, logs, processes = pathlib.Path(arguments[1]), pathlib.Path(arguments[2]), int(arguments[3])
    statements = list(json.loads((source / "server/sql/sql_statements.json").read_text())["statements"])
    numbers = statement_numbers(source / "server/sql/ESqlStatement.def")
    parts_file = source / "tests/data/server/statements-run-inside.txt"
    parts = listed_parts(parts_file)

    problems = []
    unknown = sorted(set(parts) - set(statements))
    if unknown:
        problems.append(f"{parts_file.name} lists names the statement file lacks: {', '.join(unknown)}")

    missing_logs = [str(index) for index in range(processes) if not (logs / f"{index}.log").exists()]
    if missing_logs:
        print(f"no statement log of {len(missing_logs)} of the suite's {processes} processes "
              f"({', '.join(missing_logs[:10])}{', ...' if len(missing_logs) > 10 else ''}): "
              "run the whole server suite (ctest -R server_tests) first", file=sys.stderr)
        return 1
    ran = set()
    for index in range(processes):
        for line in (logs / f"{index}.log").read_text().split():
            ran.add(int(line))

    ran_parts = sorted(name for name in parts if numbers.get(name) in ran)
    if ran_parts:
        problems.append(f"{parts_file.name} lists statements that tests run on their own: "
                        f"{', '.join(ran_parts)}")
    unrun = [name for name in statements
             if name not in parts and numbers.get(name) not in ran]
    if unrun:
        problems.append(f"{len(unrun)} of the {len(statements)} statements were run by no "
                        f"test on MariaDB:\n  " + "\n  ".join(unrun))
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print(f"every one of the {len(statements)} statements ran on MariaDB, but the "
          f"{len(parts)} that {parts_file.name} lists")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
