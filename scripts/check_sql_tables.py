#!/usr/bin/env python3
"""Every table the server reads is one the system fills. This check fails, naming the statement
or the translator and the table, when

- a statement of server/sql/sql_statements.json reads or updates a table of the schema that no
  statement, schema file or product code writes (reads through a view, a procedure or a
  function of the schema count as the statement's own);
- a rule-to-SQL translator (rules/providers, rules/conditions, rules/sql) reads such a table,
  names a table the schema does not create, or calls a function the schema does not create;
- an entry of the schema README's list of tables filled outside the system is malformed,
  names no table of the schema, or names a table the system writes after all.

A table that data from outside the system fills is listed in server/sql/schema/mysql/README.md
under "## Filled outside the system", one line each:

    - `table_name`: filled outside the system: <reason>

    check_sql_tables.py [FOLDER]    (default: the repository this script lies in)

Writes are INSERT, REPLACE and LOAD DATA into a table, CREATE TABLE ... SELECT, and the bulk
loads of the product's C++ (SqlBulkLoader::loadIntoTable). UPDATE and DELETE fill nothing.
Comments are not read. Exit 0 when nothing is found, 1 with one line a finding otherwise, 2 on
a usage error.
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_macos_code import root_argument, strip_comments  # noqa: E402

SCHEMA_FOLDER = os.path.join("server", "sql", "schema", "mysql")
STATEMENTS_FILE = os.path.join("server", "sql", "sql_statements.json")
README_FILE = os.path.join(SCHEMA_FOLDER, "README.md")
OUTSIDE_HEADING = "## Filled outside the system"
OUTSIDE_ENTRY = re.compile(r"^- `([A-Za-z_][A-Za-z0-9_]*)`: filled outside the system: \S.*$")
TRANSLATOR_FOLDERS = (os.path.join("rules", "providers"), os.path.join("rules", "conditions"),
                      os.path.join("rules", "sql"))
# Folders whose code is not the product's: what only builds and tests here, and the developers'
# tools beside the server (server/tools replays logs into throwaway databases).
NOT_PRODUCT = ("tests", "bench", "build", "platform", os.path.join("server", "tools"))
SOURCE_SUFFIXES = (".cpp", ".h", ".def", ".inc")

# Functions the translators call that the database itself has, each with why.
DATABASE_FUNCTIONS = {
    "IS_IPV4": "MariaDB's own: whether a text is an IPv4 address",
    "INET_ATON": "MariaDB's own: an IPv4 address text as its number",
}

# Table expressions of the translators that are no table of the schema, each with why.
RUNTIME_TABLES = {
    "previous.tempTableName": "the temporary table an earlier step of the rule's statements made and filled",
}

TABLE_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*$")
TOKEN = re.compile(r"\{[^{}]*\}|[A-Za-z_#@][A-Za-z0-9_.#@]*|[(),;]|\S")
# Words after which a name in FROM is no alias.
CLAUSE_WORDS = {
    "WHERE", "JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "CROSS", "STRAIGHT_JOIN", "NATURAL", "ON",
    "USING", "GROUP", "ORDER", "LIMIT", "HAVING", "UNION", "SET", "FOR", "LOCK", "WINDOW",
    "PARTITION", "USE", "FORCE", "IGNORE", "INTO", "VALUES", "SELECT", "WHEN", "THEN", "END",
    "ELSE", "AND", "OR", "AS", "RETURNING", "EXCEPT", "INTERSECT",
}


class Access:
    """What one SQL text does with tables: names read, updated, written, and routines called."""

    def __init__(self):
        self.reads = set()
        self.updates = set()
        self.writes = set()
        self.calls = set()


def strip_sql(text):
    """The text without comments and string literals (each literal becomes '')."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("--", i) or c == "#" and text.startswith("# ", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif c in "'\"":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append("''")
            i = j + 1
        elif c == "`":
            i += 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sql_access(text, routines=()):
    """The tables `text` reads, updates and writes, and the routines of `routines` it calls.
    Names that are placeholders ("{0}"), variables or qualified by a database are left out."""
    tokens = TOKEN.findall(strip_sql(text))
    upper = [t.upper() for t in tokens]
    access = Access()
    routine_names = {r.lower(): r for r in routines}

    def name_at(k):
        if k < len(tokens) and TABLE_WORD.match(tokens[k]) and upper[k] not in CLAUSE_WORDS:
            return tokens[k]
        return None

    k = 0
    while k < len(tokens):
        word, previous = upper[k], upper[k - 1] if k > 0 else ""
        if word == "INTO":
            target = k + 1 + (upper[k + 1:k + 2] == ["TABLE"])
            if name_at(target):
                access.writes.add(tokens[target])
        elif word == "TABLE" and previous in ("CREATE", "TEMPORARY") or word == "TABLE" and previous == "EXISTS":
            target = k + 1
            while upper[target:target + 1] in (["IF"], ["NOT"], ["EXISTS"]):
                target += 1
            if name_at(target) and "SELECT" in upper[target:target + 40]:
                access.writes.add(tokens[target])
        elif word == "UPDATE" and previous not in ("KEY", "FOR", "ON"):
            if name_at(k + 1):
                access.updates.add(tokens[k + 1])
        elif word == "JOIN":
            if name_at(k + 1):
                access.reads.add(tokens[k + 1])
        elif word == "FROM":
            deleting = "DELETE" in upper[max(0, k - 3):k]
            at = k + 1
            while name_at(at):
                if not deleting:
                    access.reads.add(tokens[at])
                at += 1
                if upper[at:at + 1] == ["AS"]:
                    at += 1
                if name_at(at):
                    at += 1
                if tokens[at:at + 1] != [","]:
                    break
                at += 1
        elif word == "CALL" and name_at(k + 1):
            access.calls.add(tokens[k + 1].lower())
        elif word.startswith("#PROCEDURE.CALL") or word.startswith("#FUNCTION.CALL"):
            # The name is in the macro's braces: "#PROCEDURE.CALL{name}".
            if k + 1 < len(tokens) and tokens[k + 1].startswith("{"):
                access.calls.add(tokens[k + 1][1:-1].split(",")[0].strip().lower())
        if tokens[k].lower() in routine_names and k + 1 < len(tokens) and tokens[k + 1] == "(":
            access.calls.add(tokens[k].lower())
        k += 1
    return access


def split_schema(text):
    """The statements of a schema file, split by the delimiters it sets."""
    statements, delimiter, start = [], ";", 0
    text = strip_sql(text)
    i = 0
    while i < len(text):
        if text.startswith("DELIMITER", i) and (i == 0 or text[i - 1] == "\n"):
            if text[start:i].strip():
                statements.append(text[start:i])
            end = text.find("\n", i)
            end = len(text) if end < 0 else end
            delimiter = text[i + len("DELIMITER"):end].strip()
            i = start = end
        elif text.startswith(delimiter, i):
            statements.append(text[start:i])
            i = start = i + len(delimiter)
        else:
            i += 1
    if text[start:].strip():
        statements.append(text[start:])
    return [s.strip() for s in statements if s.strip()]


CREATE = re.compile(r"^CREATE\s+(?:OR\s+REPLACE\s+)?(TEMPORARY\s+TABLE|TABLE|VIEW|PROCEDURE|FUNCTION)"
                    r"\s+(?:IF\s+NOT\s+EXISTS\s+)?([A-Za-z_][A-Za-z0-9_]*)", re.IGNORECASE)


class Schema:
    def __init__(self):
        self.tables = {}      # name -> file
        self.views = {}       # name -> Access
        self.routines = {}    # lower-case name -> (name, Access, file)
        self.functions = set()
        self.writes = {}      # table -> where, of the schema's own statements
        self.calls = set()    # routines the schema's own statements call


def read_schema(root, findings):
    schema = Schema()
    folder = os.path.join(root, SCHEMA_FOLDER)
    bodies = []
    try:
        names = sorted(n for n in os.listdir(folder) if n.endswith(".sql"))
    except OSError as error:
        findings.append(f"{SCHEMA_FOLDER}: cannot read: {error.strerror}")
        return schema
    for name in names:
        shown = os.path.join(SCHEMA_FOLDER, name)
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as source:
            for statement in split_schema(source.read()):
                created = CREATE.match(statement)
                kind = created.group(1).upper() if created else ""
                if kind == "TABLE":
                    schema.tables[created.group(2)] = shown
                if kind in ("PROCEDURE", "FUNCTION"):
                    bodies.append((shown, statement, created.group(2)))
                    if kind == "FUNCTION":
                        schema.functions.add(created.group(2).lower())
                else:
                    bodies.append((shown, statement, created.group(2) if kind == "VIEW" else None))
                    if kind == "VIEW":
                        schema.views[created.group(2)] = None
    routine_names = [b[2] for b in bodies if b[2] and b[2] not in schema.views]
    for shown, statement, owner in bodies:
        access = sql_access(statement, routine_names)
        if owner in schema.views:
            schema.views[owner] = access
        elif owner:
            schema.routines[owner.lower()] = (owner, access, shown)
        else:
            for table in access.writes:
                schema.writes.setdefault(table, f"the schema ({shown})")
            schema.calls |= access.calls
    return schema


def routine_writes(schema, calls):
    """table -> routine, for the writes of the routines that `calls` reach, their calls too."""
    writes, pending, seen = {}, sorted(calls), set()
    while pending:
        call = pending.pop()
        if call in seen or call not in schema.routines:
            continue
        seen.add(call)
        name, access, shown = schema.routines[call]
        for table in access.writes:
            writes.setdefault(table, f"routine {name} ({shown})")
        pending += sorted(access.calls)
    return writes


def reads_through(access, schema, seen=None):
    """(table, verb, through) triples: what `access` reads or updates itself, and what the views
    it reads and the routines it calls read, named by the view or routine they go through."""
    seen = set() if seen is None else seen
    found = [(t, "reads", "") for t in access.reads] + [(t, "updates", "") for t in access.updates]
    for table in sorted(access.reads):
        view = schema.views.get(table)
        if view is not None and ("view", table) not in seen:
            seen.add(("view", table))
            found += [(t, verb, via or f"view {table}") for t, verb, via in reads_through(view, schema, seen)]
    for call in sorted(access.calls):
        routine = schema.routines.get(call)
        if routine is not None and ("routine", call) not in seen:
            seen.add(("routine", call))
            found += [(t, verb, via or f"routine {routine[0]}")
                      for t, verb, via in reads_through(routine[1], schema, seen)]
    return found


def read_statements(root, schema, findings):
    path = os.path.join(root, STATEMENTS_FILE)
    try:
        with open(path, encoding="utf-8") as source:
            entries = json.load(source).get("statements", {})
    except (OSError, ValueError) as error:
        findings.append(f"{STATEMENTS_FILE}: cannot read: {error}")
        return {}
    accesses = {}
    routine_names = [r[0] for r in schema.routines.values()]
    for name, dialects in entries.items():
        text = dialects.get("MySQL", "") if isinstance(dialects, dict) else ""
        text = "\n".join(text) if isinstance(text, list) else str(text)
        accesses[name] = sql_access(text, routine_names)
    return accesses


def string_literals(text):
    """(line, text) of each run of adjacent string literals of a C++ text whose comments are
    blanked; raw strings included."""
    found = []
    pattern = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.DOTALL)
    runs, last_end = [], -1
    for match in pattern.finditer(text):
        value = match.group(2) if match.group(2) is not None else match.group(3)
        if runs and text[last_end:match.start()].strip() == "":
            runs[-1][1] += value
        else:
            runs.append([text.count("\n", 0, match.start()) + 1, value])
        last_end = match.end()
    for line, value in runs:
        found.append((line, value.replace("\\n", "\n").replace('\\"', '"')))
    return found


CONSTANT = re.compile(r'\b(k\w+)\s*(?:\[\])?\s*=\s*"([A-Za-z_][A-Za-z0-9_]*)"')
BULK_LOAD = re.compile(r"\bloadIntoTable\s*\(\s*[^,()]+(?:\([^()]*\))?\s*,\s*(\"[^\"]*\"|\w+)")


def product_sources(root):
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(".")
                               and os.path.normpath(os.path.join(relative, d)) not in NOT_PRODUCT)
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                yield path, os.path.relpath(path, root)


def read_source(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        return strip_comments(source.read())


def code_writes(root):
    """table -> the first source that writes it (SQL text in literals, and bulk loads), and the
    routines the literals call."""
    writes, calls = {}, set()
    for path, shown in product_sources(root):
        text = read_source(path)
        constants = dict(CONSTANT.findall(text))
        for line, literal in string_literals(text):
            access = sql_access(literal)
            calls |= access.calls
            for table in access.writes:
                writes.setdefault(table, f"{shown}:{line}")
        for match in BULK_LOAD.finditer(text):
            argument = match.group(1)
            table = argument.strip('"') if argument.startswith('"') else constants.get(argument)
            if table:
                writes.setdefault(table, f"{shown}:{text.count(chr(10), 0, match.start()) + 1}")
    return writes, calls


JOIN_BUILDER = re.compile(r"\b(JoinStatementBuilder|makeProcessJoinStatement)\s*\(\s*")
FUNCTION_MACRO = re.compile(r"#FUNCTION\.CALL\{([A-Za-z_][A-Za-z0-9_]*)\}")
# A parameter of the builders' own declarations: a type and a name.
DECLARATION = re.compile(r"(?:const\s+)?[\w:<>]+\s*[&*]?\s+\w+")
SIGNATURE = re.compile(r"\b(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?(?:override\s*)?(?:->[^{;]*)?\{")


def first_argument(text, start):
    """The text of the call argument that begins at `start`, up to its comma or parenthesis."""
    depth, i = 0, start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == "," and depth == 0:
            break
        elif c == '"':
            i = text.index('"', i + 1) if '"' in text[i + 1:] else len(text)
        i += 1
    return text[start:i].strip()


def unwrap(argument):
    """`std::string(x)`, `std::move(x)` and `std::string{x}` as x."""
    while True:
        match = re.fullmatch(r"std::(?:string|move)\s*[({]\s*(.*?)\s*[)}]", argument, re.DOTALL)
        if not match:
            return argument
        argument = match.group(1)


def translator_tables(root, findings):
    """(source:line, table) of every table a translator names, and (source:line, function) of
    the functions it calls."""
    tables, functions = [], []
    for folder in TRANSLATOR_FOLDERS:
        base = os.path.join(root, folder)
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            shown = os.path.join(folder, name)
            text = read_source(os.path.join(base, name))
            constants = dict(CONSTANT.findall(text))
            forwarders = {}
            pending = []
            for match in JOIN_BUILDER.finditer(text):
                line = text.count("\n", 0, match.start()) + 1
                argument = unwrap(first_argument(text, match.end()))
                if DECLARATION.fullmatch(argument):
                    continue
                if argument.startswith('"'):
                    tables.append((f"{shown}:{line}", argument.strip('"')))
                elif argument in constants:
                    tables.append((f"{shown}:{line}", constants[argument]))
                elif argument in RUNTIME_TABLES:
                    continue
                else:
                    pending.append((match.start(), line, argument))
            # A helper that passes its first parameter on as the table: its calls name tables.
            for at, line, argument in pending:
                signature = None
                for candidate in SIGNATURE.finditer(text, 0, at):
                    signature = candidate
                parameters = signature.group(2).split(",") if signature else []
                if parameters and re.search(rf"\b{re.escape(argument)}\s*$", parameters[0].strip()):
                    forwarders[signature.group(1)] = True
                else:
                    findings.append(f"translator {shown}:{line}: the table of {argument!r} cannot be read; "
                                    "name it with a string literal or a constant, or list the expression "
                                    "in RUNTIME_TABLES")
            for helper in forwarders:
                for call in re.finditer(rf"\b{re.escape(helper)}\s*\(\s*", text):
                    argument = unwrap(first_argument(text, call.end()))
                    line = text.count("\n", 0, call.start()) + 1
                    if argument.startswith('"'):
                        tables.append((f"{shown}:{line}", argument.strip('"')))
            for line, literal in string_literals(text):
                access = sql_access(literal)
                for table in sorted(access.reads | access.updates | access.writes):
                    tables.append((f"{shown}:{line}", table))
                for function in FUNCTION_MACRO.findall(literal):
                    functions.append((f"{shown}:{line}", function))
    return sorted(set(tables)), sorted(set(functions))


def outside_entries(root, schema, findings):
    """table -> reason of the README's list of tables filled outside the system."""
    entries = {}
    try:
        with open(os.path.join(root, README_FILE), encoding="utf-8") as source:
            lines = source.read().split("\n")
    except OSError:
        return entries
    inside = False
    for number, line in enumerate(lines, 1):
        if line.startswith("## "):
            inside = line.strip() == OUTSIDE_HEADING
            continue
        if not inside or not line.startswith("- "):
            continue
        entry = OUTSIDE_ENTRY.match(line.rstrip())
        if not entry:
            findings.append(f"{README_FILE}:{number}: not of the form "
                            "\"- `table_name`: filled outside the system: <reason>\"")
        elif entry.group(1) not in schema.tables:
            findings.append(f"{README_FILE}:{number}: {entry.group(1)} is no table of the schema")
        else:
            entries[entry.group(1)] = number
    return entries


def check(root):
    findings = []
    schema = read_schema(root, findings)
    statements = read_statements(root, schema, findings)
    writers = dict(schema.writes)
    calls = set(schema.calls)
    for name, access in statements.items():
        calls |= access.calls
        for table in access.writes:
            writers.setdefault(table, f"statement {name}")
    written_by_code, code_calls = code_writes(root)
    for table, where in written_by_code.items():
        writers.setdefault(table, where)
    for table, where in routine_writes(schema, calls | code_calls).items():
        writers.setdefault(table, where)
    outside = outside_entries(root, schema, findings)
    for table, number in sorted(outside.items()):
        if table in writers:
            findings.append(f"{README_FILE}:{number}: {table} is listed as filled outside the system, "
                            f"but {writers[table]} writes it")

    def unfilled(table):
        return table in schema.tables and table not in writers and table not in outside

    for name in sorted(statements):
        reported = set()
        for table, verb, via in sorted(reads_through(statements[name], schema)):
            if unfilled(table) and table not in reported:
                reported.add(table)
                through = f" (through {via})" if via else ""
                findings.append(f"statement {name} {verb} {table}{through}, which nothing of the system writes")
    tables, functions = translator_tables(root, findings)
    for where, table in tables:
        if table in schema.tables:
            if unfilled(table):
                findings.append(f"translator {where} reads {table}, which nothing of the system writes")
        elif table not in schema.views:
            findings.append(f"translator {where} names {table}, which the schema does not create")
    for where, function in functions:
        if function.lower() not in schema.functions and function not in DATABASE_FUNCTIONS:
            findings.append(f"translator {where} calls {function}, which the schema does not create")
    return findings, len(statements), len(tables)


def main(argv):
    usage = next(p for p in __doc__.split("\n\n") if "[FOLDER]" in p)
    root = root_argument(argv, usage, "check_sql_tables")
    if root is None:
        return 2
    findings, statement_count, table_count = check(root)
    for finding in findings:
        print(finding)
    if findings:
        print(f"check_sql_tables: {len(findings)} finding(s) over {statement_count} statements and "
              f"{table_count} table names of the translators; make the system write each table it "
              f"reads, or list the table in {README_FILE} under \"{OUTSIDE_HEADING}\"", file=sys.stderr)
        return 1
    print(f"check_sql_tables: the {statement_count} statements and {table_count} table names of the "
          "translators read only tables the system writes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
