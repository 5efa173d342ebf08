#!/usr/bin/env bash
# scripts/run-server-data.sh on a build made already (the ci build): the sample log and a
# process start stored and judged equal, the sample's run on the schema the build loaded, the
# start's on a fresh server as on a build without the tests; the batches a run's server
# stand-in received, chosen without an argument, with the rule it served: the alarm stored and
# read back as the encoded batch has it, and a second replay into the same database refused
# with nothing stored twice; a copy cut at half its size refused with nothing written; one
# stored event deleted behind the replay's back found missing by the check; a dropped table
# failing the replay at its step; a missing file named before any server starts.
#
#   run_server_data_test.sh <build folder>
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
sample=$repo/tests/data/pbEvents/sample.pbd
scratch=$(mktemp -d /tmp/norvs-server-data-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

# run <name> [VAR=value...] -- <script arguments>: the script's exit code in $status, its
# output (standard output and error) in $scratch/<name>.out.
run() {
  local name=$1
  shift
  local assignments=()
  while [ "$1" != -- ]; do
    assignments+=("$1")
    shift
  done
  shift
  status=0
  env NORVS_SERVER_DATA_BUILD="$build" "${assignments[@]}" timeout -k 5 120 \
    bash "$repo/scripts/run-server-data.sh" "$@" >"$scratch/$name.out" 2>&1 || status=$?
  output=$scratch/$name.out
}

fail() {
  echo "run_server_data_test: not so: $*" >&2
  echo "--- $output" >&2
  cut -c 1-300 "$output" >&2
  failures=$((failures + 1))
}

has_line() { grep -Eq "$1" "$output"; }

# The tables the schema itself fills: a run that wrote nothing leaves rows in these only.
seeded=$(grep -ohE '^INSERT INTO [a-z_]+' "$repo"/server/sql/schema/mysql/*.sql | awk '{print $3}' |
  sort -u)
tables_with_rows() { sed -nE 's/^([a-z_]+): [0-9]+ rows?$/\1/p' "$output" | sort -u; }

run sample -- "$sample"
[ "$status" -eq 0 ] || fail "the sample's run exits 0 (it exited $status)"
for table in events processes files directories; do
  has_line "^$table: [1-9][0-9]* rows?$" || fail "the sample's run lists rows of $table"
done
has_line '^empty \([0-9]+ tables\): ' || fail "the sample's run lists the empty tables on one line"
[ "$(tail -n 1 "$output" | cut -d: -f1)" = verdict ] || fail "the sample's run ends with the verdict"
has_line '^verdict: the database holds what the log holds: 7 events rows' ||
  fail "the sample's verdict finds the log's 7 stored events"
has_line '^schema: [0-9]+ files of server/sql/schema/mysql \(loaded by the build, ' ||
  fail "the sample's run starts from the schema the build loaded"

# A start is two rows, the creating process's and the started one's: the check counts both.
protoc -I "$repo" --encode=pbEvents.EventLog "$repo/pbEvents/pbEvents.proto" \
  <"$repo/tests/data/pbEvents/process-start.txtpb" >"$scratch/process-start.pbd"
# This run goes as on a build without the tests (the demo build): a fresh server that loads
# the schema itself.
mkdir -p "$scratch/build-without-tests"
ln -s "$build/server" "$scratch/build-without-tests/server"
run start NORVS_SERVER_DATA_BUILD="$scratch/build-without-tests" -- "$scratch/process-start.pbd"
[ "$status" -eq 0 ] || fail "the process start's run exits 0 (it exited $status)"
has_line '^schema: [0-9]+ files of server/sql/schema/mysql$' ||
  fail "without the build's loaded schema the run loads the schema files"
has_line '^verdict: the database holds what the log holds: 4 events rows in 4 operation codes, 2 processes rows and 0 alarms rows, each read back as the log has it$' ||
  fail "the process start's verdict counts the start twice and both processes"

# The same start in the last half millisecond of its second: the writer's data file rounds it
# to the next second, and the check has to count it there too.
sed -e 's/timestamp { seconds: 1700000000 }/timestamp { seconds: 1700000000 nanos: 999600000 }/' \
  "$repo/tests/data/pbEvents/process-start.txtpb" |
  protoc -I "$repo" --encode=pbEvents.EventLog "$repo/pbEvents/pbEvents.proto" \
    >"$scratch/process-start-late.pbd"
run late -- "$scratch/process-start-late.pbd"
[ "$status" -eq 0 ] || fail "the late start's run exits 0 (it exited $status)"
has_line '^verdict: the database holds what the log holds: 4 events rows in 4 operation codes, 2 processes rows and 0 alarms rows, each read back as the log has it$' ||
  fail "a time rounded into the next second is counted there"

# A run's folder as scripts/run.sh leaves it: the stand-in's received batch and its rules.
run_folder=$scratch/run
mkdir -p "$run_folder/server/batches"
protoc -I "$repo" --encode=pbEvents.EventLog "$repo/pbEvents/pbEvents.proto" \
  <"$repo/tests/data/pbEvents/rule-alarm.txtpb" >"$run_folder/server/batches/000001.pbd"
cp "$repo/tests/data/pbEvents/rule-alarm-rules.json" "$run_folder/server/rules.json"
alarm_line='^alarm [0-9]+: rule 1 \(Tool opened notes\), severity 1, process .*/users/ann/tool, command line "tool --all", user ann:staff, priority 0$'
run received NORVS_SERVER_DATA_RUN="$run_folder" --
[ "$status" -eq 0 ] || fail "the received batches' run exits 0 (it exited $status)"
has_line "^event logs: the 1 batches the server stand-in received in the last run of scripts/run.sh \($run_folder/server/batches\)$" ||
  fail "without an argument the received batches are replayed, and the run says so"
has_line "^rules: as the server stand-in served them \($run_folder/server/rules.json\)$" ||
  fail "the run stores the rules the stand-in served"
has_line '^alarms: 1 row$' || fail "the batch's alarm is one alarms row"
has_line "$alarm_line" || fail "the alarm reads back with the rule, process, command line and user of the batch"
has_line '^verdict: the database holds what the log holds: 4 events rows in 4 operation codes, 2 processes rows and 1 alarms rows, each read back as the log has it$' ||
  fail "the verdict checks the alarm"

run twice NORVS_SERVER_DATA_TEST_TWICE=1 -- "$run_folder/server/batches"
[ "$status" -eq 0 ] || fail "a second replay of the same batches exits 0 (it exited $status)"
has_line "^event logs: the batches in $run_folder/server/batches$" || fail "a folder argument is named"
has_line '^batch 000001.pbd: refused: the same batch was written into this database at .*; nothing of it written again$' ||
  fail "the second replay refuses the batch written already"
has_line '^alarms: 1 row$' || fail "the second replay stores the alarm no second time"
has_line '^verdict: the database holds what the log holds: 4 events rows in 4 operation codes, 2 processes rows and 1 alarms rows' ||
  fail "after the second replay the database still holds each event once"

size=$(stat -c %s "$sample")
head -c $((size / 2)) "$sample" >"$scratch/cut.pbd"
run cut -- "$scratch/cut.pbd"
[ "$status" -eq 1 ] || fail "the cut log's run exits 1 (it exited $status)"
has_line "^run-server-data.sh: $scratch/cut.pbd is not a complete event log \(it ends inside record [0-9]+, .*\); nothing was written$" ||
  fail "the cut log is refused with its reason"
unexpected=$(comm -23 <(tables_with_rows) <(echo "$seeded"))
[ -z "$unexpected" ] || fail "the cut log's run wrote rows into: $unexpected"
has_line '^empty \(' || fail "the cut log's run still lists the tables"
has_line '^verdict:' && fail "a refused log gets no verdict"

run deleted NORVS_SERVER_DATA_TEST_DELETE_EVENT=1 -- "$sample"
[ "$status" -eq 1 ] || fail "a deleted events row makes the run exit 1 (it exited $status)"
has_line '^missing from events: 1 row\(s\) of opcode 6 \(ProcessPosixExec\) at 2023-11-14 22:13:20 UTC' ||
  fail "the check names the deleted row"
has_line '^verdict: the database differs from the log' || fail "the verdict says they differ"

run dropped NORVS_SERVER_DATA_TEST_DROP_TABLE=events -- "$sample"
[ "$status" -eq 1 ] || fail "a database failure makes the run exit 1 (it exited $status)"
has_line 'the step "replaying sample.pbd into the writer" failed: Sql error 1146' ||
  fail "the database failure names its step"
has_line '^verdict:' && fail "a failed replay gets no verdict"

run missing -- "$scratch/none.pbd"
[ "$status" -eq 1 ] || fail "a missing log makes the run exit 1 (it exited $status)"
has_line "^run-server-data.sh: $scratch/none.pbd does not exist$" || fail "the missing log is named"
has_line '^database:' && fail "no server starts for a missing log"

[ "$failures" -eq 0 ]
