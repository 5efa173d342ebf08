#!/usr/bin/env python3
"""scripts/check_sql_tables.py over small trees: each case a schema, a statement file, a README
and a few sources, and the lines the check must print for them, none for a clean tree.

    check_sql_tables_test.py
"""

import json
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_sql_tables.py")
SCHEMA = "server/sql/schema/mysql/001-base.sql"
README = "server/sql/schema/mysql/README.md"
PROVIDER = "rules/providers/SampleProvider.cpp"

BASE_SCHEMA = """-- events and what beside them
CREATE TABLE events (eventId BIGINT);
CREATE TABLE details (eventId BIGINT);
CREATE TABLE names (id INT);
CREATE VIEW named_events AS SELECT e.eventId FROM events e LEFT JOIN names n ON n.id = e.eventId;
DELIMITER //
CREATE FUNCTION fnName(inId INT) RETURNS TEXT
BEGIN
  RETURN (SELECT COUNT(*) FROM names WHERE id = inId);
END //
CREATE PROCEDURE fill_details()
BEGIN
  INSERT INTO details (eventId) SELECT eventId FROM events;
END //
DELIMITER ;
"""

WRITER = ("server/Writer.cpp",
          'void save(Connection* c) { c->run("INSERT INTO events (eventId) VALUES (?)"); }\n')


def statements(**texts):
    return json.dumps({"statements": {name: {"MySQL": text} for name, text in texts.items()}})


def tree(schema=BASE_SCHEMA, statement_file=None, readme="# Schema\n", sources=(WRITER,)):
    files = {SCHEMA: schema, README: readme,
             "server/sql/sql_statements.json": statement_file or statements(
                 GET_DETAILS="SELECT d.eventId FROM details d JOIN events e ON e.eventId = d.eventId",
                 FILL="CALL fill_details()")}
    files.update(dict(sources))
    return files


def unfilled(line):
    return f"{line}, which nothing of the system writes"


# (name, files, the lines expected)
CASES = [
    ("clean", tree(), []),
    # A table filled by a procedure of the schema, one by a bulk load, one by an INSERT ... SELECT.
    ("writers of every kind", tree(statement_file=statements(
        GET="SELECT n.id FROM names n, details d WHERE n.id = d.eventId", FILL="CALL fill_details()"),
        sources=[WRITER, ("server/Loader.cpp", 'constexpr char kNames[] = "names";\n'
                          'void f(SqlBulkLoader& l) { l.loadIntoTable(conn.get(), kNames, 1, 2, ""); }\n')]), []),
    ("a read of an unfilled table", tree(statement_file=statements(
        GET="SELECT id FROM names WHERE id = ?", FILL="CALL fill_details()")),
     [unfilled("statement GET reads names")]),
    ("reads through a view and a function", tree(statement_file=statements(
        GET_VIEW="SELECT eventId FROM named_events", GET_NAME="SELECT fnName(eventId) FROM events",
        FILL="CALL fill_details()")),
     [unfilled("statement GET_NAME reads names (through routine fnName)"),
      unfilled("statement GET_VIEW reads names (through view named_events)")]),
    ("an update is no write", tree(statement_file=statements(
        MARK="UPDATE names SET id = ? WHERE id = ?", FILL="CALL fill_details()",
        UPSERT="INSERT INTO details (eventId) VALUES (?) ON DUPLICATE KEY UPDATE eventId = eventId")),
     [unfilled("statement MARK updates names")]),
    ("a detail table nothing fills", tree(statement_file=statements(
        GET_DETAILS="SELECT eventId FROM details")), [unfilled("statement GET_DETAILS reads details")]),
    # The list of tables filled outside the system: a sound entry, and three faulty ones.
    ("the list of tables filled outside", tree(
        statement_file=statements(GET="SELECT id FROM names", FILL="CALL fill_details()"),
        readme="# Schema\n\n## Filled outside the system\n\n"
               "- `names`: filled outside the system: the console's operators type them\n"
               "- `details` filled by hand\n"
               "- `events`: filled outside the system: so it says\n"
               "- `nothing`: filled outside the system: no such table\n\n## Next\n\n- `other`\n"),
     [f"{README}:6: not of the form \"- `table_name`: filled outside the system: <reason>\"",
      f"{README}:8: nothing is no table of the schema",
      f"{README}:7: events is listed as filled outside the system, but server/Writer.cpp:1 writes it"]),
    # Translators: tables the schema lacks, through a helper too; an unfilled one; functions.
    ("translators", tree(sources=[WRITER, (PROVIDER, """
JoinStatement eventJoin(std::string_view table, std::string_view alias) {
    return JoinStatementBuilder(std::string(table), LeftJoin).as(std::string(alias)).build();
}
// JoinStatementBuilder("commented", LeftJoin) is not code.
std::vector<JoinStatement> joins() {
    return {JoinStatementBuilder("events_extra", LeftJoin).build(), eventJoin("names", "n"),
            eventJoin("details", "d"), JoinStatementBuilder(previous.tempTableName, InnerJoin).build()};
}
std::string column() {
    return "#FUNCTION.CALL{fnName}(events.eventId) + #FUNCTION.CALL{fnMissing}(1) + "
           "#FUNCTION.CALL{INET_ATON}('1.2.3.4')";
}
std::string condition() { return "EXISTS(SELECT 1 FROM "
                                  "lost_targets AS t WHERE t.id = 1)"; }
""")]),
     [unfilled(f"translator {PROVIDER}:7 reads names"),
      f"translator {PROVIDER}:14 names lost_targets, which the schema does not create",
      f"translator {PROVIDER}:7 names events_extra, which the schema does not create",
      f"translator {PROVIDER}:11 calls fnMissing, which the schema does not create"]),
    ("a table expression the check cannot read", tree(sources=[WRITER, (
        PROVIDER, "JoinStatement j(const Step& s) { return JoinStatementBuilder(s.table, LeftJoin).build(); }\n")]),
     [f"translator {PROVIDER}:1: the table of 's.table' cannot be read; name it with a string literal or "
      "a constant, or list the expression in RUNTIME_TABLES"]),
    # Writes of tests and of comments do not fill a table.
    ("writes that do not count", tree(
        statement_file=statements(GET="SELECT id FROM names", FILL="CALL fill_details()"),
        sources=[WRITER, ("tests/server/Fill.cpp", 'auto s = "INSERT INTO names (id) VALUES (1)";\n'),
                 ("server/Comment.cpp", "// INSERT INTO names (id) VALUES (1)\nint x;\n")]),
     [unfilled("statement GET reads names")]),
]


def run_check(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


def main():
    failures = []
    for name, files, expected in CASES:
        with tempfile.TemporaryDirectory(prefix="norvs-sql-tables-check.") as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                    out.write(text)
            code, output = run_check(root)
            lines = [line for line in output.splitlines() if not line.startswith("check_sql_tables")]
            want_code = 1 if expected else 0
            if code != want_code or sorted(lines) != sorted(expected):
                failures.append(f"{name}: exit {code} (want {want_code})\n  got  {sorted(lines)}\n"
                                f"  want {sorted(expected)}")
    for failure in failures:
        print("FAILED " + failure)
    passed = len(CASES) - len(failures)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
