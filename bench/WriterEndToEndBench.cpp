// The server event writer end to end on a throwaway MariaDB (run with TMPDIR=/dev/shm to keep
// its data folder on tmpfs): batches of 1,000, 10,000 and 100,000 file events of one running
// process (tests/support/WriterFileEventStream.h, the stream the stored-rows comparison of the
// writer's tests replays) and 100,000 events of the sample event log cloned over and over,
// through `consume` and `flush` of the writer the replay program builds
// (server/tools/ComputerEventWriter.h), the project's schema fresh in a database of its own.
// Wall time, since most of the work is the server's; items are events handed over, and the
// counter `statements` is what the server counted (its Questions) per flush.
//
// - ConsumeAndFlush: the whole writer: records, path tokens, the events data file and its
//   load, the daily counts and module statistics, the delayed writers completed. The file
//   names repeat from batch to batch, so in each size's batch most names are new and the 64
//   folders known; only a size's first iteration meets new names, the later ones (the 1,000
//   batch's nine or so, the 10,000 batch's second when there is time for one) find every
//   name stored.
// - ClientLoadAndInsert: the anchor: the events data file of the same events (written by the
//   writer's own row writer, unresolved path tokens as a first batch has them) loaded by the
//   mariadb client into the writer's temporary table and moved into `events` with the writer's
//   INSERT_EVENTS, in one client session; the client's start included.
// - MixedConsumeAndFlush and MixedClientLoadAndInsert: the same two over the mixed stream (its
//   processes start anew with every round of the log); the anchor's file holds the rows the
//   writer stored for one such batch, read back with their folder and file texts.
//
// The newest round: the file names' match takes the texts within its statement, as a JSON
// table joined to `files`, in place of each half's temporary table, its load and its join
// (where the texts fit in half of what the server takes in one statement; past that the table
// as before). In the server's slow log of five alternated 100,000-event flushes each (cores
// 5-7, a test run on other cores), the slower half's match took 307 ms (185-341) before and
// 172 ms (99-300) with it. Fourteen runs of the whole filter before this round alternated with
// fourteen of it, medians with their range, on a machine whose runs fell into a fast and a slow
// kind (100,000 events 1.4-1.5 s or 2.0-2.8 s, whichever binary): 1,000 events 39.0 ms
// (25.7-43.8) before, 34.7 ms (26.2-42.7) with it, 0.91 (0.82-1.09) and 0.98 (0.76-1.25) of the
// anchor's rate; 10,000 218 ms (158-271) and 190 ms (144-262), 0.76 (0.50-0.98) and 0.82
// (0.61-1.32); 100,000 2.07 s (1.42-2.76) and 1.79 s (1.31-2.68), 0.70 (0.42-0.89) and 0.72
// (0.47-1.16), 0.7 or more in seven runs of fourteen and in eight; the mixed stream, whose
// batch names few files, 884 ms (691-1352) and 912 ms (701-1337), 0.65 (0.45-1.19) and 0.70
// (0.41-1.34). Statements a flush: six fewer (85 and 90; 156 for the mixed stream), the two
// halves' tables, loads and drops. Tried and dropped on a throwaway server: the 90,000 new
// names inserted from a JSON table in place of their load (0.66-1.00 s against 0.43-0.74 s).
// The same code on another machine of the kind, fourteen runs of the whole filter (cores 5-7;
// the first seven beside a test build and run on other cores, the last seven at load 1),
// medians with their range: 1,000 events 38.9 ms, 0.94 (0.80-1.12) of the anchor's rate;
// 10,000 225 ms, 0.80 (0.58-1.27); 100,000 1.89 s, 0.73 (0.56-1.13), 0.7 or more in ten runs;
// the mixed stream 1.01 s, 0.69 (0.43-1.09), 0.7 or more in seven runs. The quiet seven alone
// gave the mixed stream 0.57 (0.43-0.92): its anchor took 570-620 ms in six of them (594-962
// ms in the first seven), the writer 0.89-1.42 s (0.79-1.21 s). Statements a flush as above.
//
// The round before (after the new processes' own session, the next paragraph): where a session
// apart can be had, the processes' counters are added there while the flush stores its events'
// side rows, and a batch of 4,096 records or more indexes its folders and file names at once on
// two threads, the rows of the names' match no longer sorted when already in order. Phase marks
// (steady-clock stamps at the flush's steps, one flush each, cores 5-7): in the mixed stream the
// counters took 43 ms after the side rows' 63 ms, the two 68-84 ms beside each other; at 100,000
// events the two indexes took 38-40 ms one after the other, 29-31 ms at once, the ordering of the
// names' rows 5.1 ms before, 1.5 ms after. Eighteen runs of the writer before this round
// alternated with eighteen of it (the whole filter, cores 5-7, load 0.7 to 1.6), medians with
// their range: 100,000 events 2.15 s (1.32-2.68) before, 1.95 s (1.41-2.85) with it, 0.65
// (0.40-1.04) of the anchor's rate before, 0.68 (0.49-0.99) with it (0.7 or more in nine runs of
// eighteen either way); the mixed stream 975 ms (707-1431) and 1006 ms (676-1355), 0.73
// (0.41-1.10) and 0.77 (0.52-1.35), 0.7 or more in eleven runs and in twelve. The anchors alone
// ranged over a factor of two in these runs (1.0-2.3 s at 100,000), so the round's 10-40 ms are
// seen in the phase marks, not in the medians. Statements a flush: unchanged (96, and 162 for
// the mixed stream). Tried and dropped: the DNS replies' answers and rows loaded on a session of
// their own beside the events' step, only the rows that name the events inserted after it. That
// insert of 14,286 rows then ran beside the counters and took 35-74 ms, and sixteen alternated
// runs of the mixed stream took 738 ms (671-1026) without it, 726 ms (671-856) with it: within
// the spread, for a fourth session and a second way of storing the replies. What the flush still
// spends outside the server's share: at 100,000 events 75-95 ms consuming the records, of it
// about 26 ms copying each record's event and 19 ms its two path texts (mostly their allocation
// and first touch), whose freeing costs another 12 ms in the clear-down and 7 ms in the next
// large allocation (perf).
//
// The round before (after the second session for the file names, below), the new processes' rows on
// a session of their own: where a second one can be had, the mixed stream's 7,144 new processes
// load there (0.09-0.12 s) while the flush goes on to its events and loads them (0.16-0.21 s); the
// events' copy waits for that load, and the loaded modules and the processes' last-use days follow
// the events. Twelve runs of the writer before it alternated with twelve of it (cores 5-7, load 0.8
// to 2.5), medians with their range: the mixed stream 984 ms (795-1397) before, 819 ms (744-1337)
// with it, against anchors of 586 and 544 ms: 0.64 (0.48-1.03) of the anchor's rate before, 0.68
// (0.45-0.77) with it (0.7 or more in five runs of twelve; in the first six runs 873 and 763 ms,
// 0.65 and 0.69). The file-event cases take the same path as before (no new processes): their
// writer times stayed (100,000 events 1.85 and 1.83 s) while their anchors moved (1.14 and 1.07 s,
// ratios 0.72 and 0.63), the spread of the runs alone. Statements a flush: unchanged (162 for the
// mixed stream). What the mixed flush spends beyond the anchor's load and copy is now the DNS
// replies (0.07 s) and the process statistics (0.04 s) on the server, and about 0.14 s of the
// writer's CPU (perf: the events' data file and its load about an eighth of it, the batch's
// clear-down a sixth, mostly freeing the records). Tried and dropped: the 100,000-event batch's
// names matched in thirds on three sessions where a third could be had, in place of halves on two:
// each third's load took 0.12-0.16 s, as long as each half's (0.13-0.16 s, slow log), and the flush
// gained nothing (1.53 s against 1.47 s, four statements more).
//
// On another machine of the same kind (load about 1, cores 5-7), six runs of the writer before the
// latest round (the second session for the file names, below) alternated with six of it, each ratio
// the anchor's time over the writer's in one run, medians with their range: 1,000 events 33.8 ms,
// 0.78 (0.67-1.00) before, 29.8 ms, 0.89 (0.81-1.00) with it; 10,000 206 ms, 0.63 (0.35-0.82), and
// 150 ms, 0.79 (0.76-0.93); 100,000 1.96 s, 0.53 (0.45-0.62), and 1.51 s, 0.68 (0.64-0.74), against
// an anchor of 1.03 s; mixed 914 ms, 0.61 (0.50-0.72), and 819 ms, 0.66 (0.59-0.72), against 548
// ms. The anchors there took 32-44% less time than on the machine of the figures below, the writer
// with the round 40-51% less. 0.7 at 100,000 and for the mixed stream is met in two runs of six and
// in one, not in the median. Tried there and dropped: a 1 GiB buffer pool in place of the 128 MB
// one (five alternated runs each: 100,000 at 0.66 against 0.78, the mixed stream 0.72 against 0.53,
// both within the runs' spread), the uuid index of `processes` that the (uuid, client) one makes
// redundant left out (no change beyond the spread). Measured on a throwaway server only and left
// out: one load straight into `events` in place of the temporary table and its copy (100,000 rows:
// 0.79 s against 1.0 s); it would wait for the new names' ids, which the temporary table's load now
// overlaps, and change the statements the writer's tests check.
//
// All rounds' cuts together (the file events' and the mixed stream's, described below), six
// runs of --benchmark_filter=WriterEndToEnd on cores 5-7 at load 1 to 2.5, each ratio the
// anchor's time over the writer's in one run, medians with their range: 1,000 events 50.0 ms,
// 0.81 of the anchor's rate (0.70-0.99); 10,000 270 ms, 0.75 (0.62-0.82), against an anchor of
// 202 ms; 100,000 2.55 s, 0.73 (0.63-0.78), against 1.83 s; mixed 1.68 s (1.45-2.63) against
// the anchor's 0.93 s, 0.56 (0.43-0.64). The three slow mixed runs followed a 100,000-event
// flush that ended sooner than before: the server's own load and copy of the mixed events took
// twice their time there (slow log); run alone, three each, the mixed stream took 1.41-1.57 s
// (0.57-0.61) with this round and 1.35-1.56 s (0.58-0.65) without its last cut. Statements a
// flush, as the bench counts them: 91 with stored names only and 96 with 90,000 new ones,
// whatever the size; 162 for the mixed stream.
//
// The latest round, a second session for the file names. Where a second pooled session can be
// had, the names' match is one read (the stored names' ids and the others' collation weights:
// 0.27-0.30 s at 100,000, against 0.37 s for the update of the temporary rows, its read and
// the weights); the new names are loaded straight into `files` on that session while the
// flush's own loads the events (0.50-0.63 s beside 0.51-0.66 s), the event rows carrying the
// names' numbers, which the copy into `events` turns into the ids that load gave; and the days
// of the stored names (by their ids) and of the new ones are written there while the events
// are moved. The later half of the names is loaded and matched on that session while the
// flush's own does the first (each half's match 0.15-0.19 s at 100,000). The batch's token
// index is open addressing (the tokens' CPU 80 ms before, 62 ms after, perf) and the names'
// table is loaded with its three columns instead of five (7% less on a throwaway server).
// Three runs of the binary before this round alternated with three of it without the halves:
// 10,000 events 331 ms (324-349) before, 0.56, and 283 ms, 0.70; 100,000 3.39 s (3.35-3.43),
// 0.51, and 2.88 s, 0.63; the mixed stream 1.46 s (1.37-1.53), 0.60, and 1.51 s, 0.62; the six
// runs above alternated with six without the halves, whose 100,000 took 2.95 s (0.63). Not met:
// 0.7 for the mixed stream, where what the anchor does not do is as the round before found
// it, and at 100,000 not in every run: the events' copy takes 1.1-1.4 s beside the new names'
// days, against 1.08-1.18 s with the days after it (which then take 0.34-0.35 s more).
//
// The round before, the writer's own time beside the server's. Path texts that are ASCII are
// narrowed without iconv (70 ms of the 570 ms of writer CPU in the 100,000-event flush); the
// check that no two new texts share a collation weight sorts the weights' hashes (100 ms to
// 17 ms); the days of the stored names are written while the events' data file is, those of
// the new names (by id range, 0.32 s) on a session of their own while the events are loaded;
// the upload of new processes loads the readers' columns itself instead of a trigger copying
// them row by row (the mixed stream's processes load 0.24-0.40 s before, 0.16-0.17 s after,
// slow log). Three runs of the binary before these cuts alternated with three after them, load
// about 1: 100,000 events 3.96 s (3.83-3.98) before the first three, 3.66 s after them, 3.34 s
// with the second session; the flush's CPU 567 ms before, 418 ms after. The goals of 0.6 at
// 10,000 and 0.7 at 100,000 and for the mixed stream are not met: what the anchor does not do
// is still the 90,000 new names' load, match and insert (0.37, 0.06 and 0.56-0.64 s) at
// 100,000, and in the mixed stream the new processes' load, the DNS replies and statistics
// (0.16, 0.10 and 0.06 s) beside 0.30-0.35 s of writer CPU spread over its steps; at 10,000 the
// ratio lies on either side of 0.6 from run to run (0.56-0.64 over this round's twelve runs).
//
// The file-event figures: these replace those of the earlier rounds below. The flush sends each
// distinct folder and file-name text once, in a table of its kind, resolved there by the same
// token statements, and writes the events data file with the ids read back, so that
// events_temp needs no update; its temporary tables are dropped, not emptied (their emptying
// cost 0.33 s at 100,000); new texts are inserted without grouping when the weights read back
// show no two alike (grouped, the insert took 1.04 s instead of 0.53). New texts then take the
// ids their insert handed out, LAST_INSERT_ID() and the ones after it, where the server shows
// they follow one another (auto-increment lock mode 0 or 1, an increment of 1, one row stored
// per new text; else they are matched again by text), and their last-use dates go by that id
// range; a kind without new texts skips weights, insert and second read. The data files'
// integers and date-times are written without the format engine, into the serializer's own
// block (instructions in saveEvents for the 10,000 batch, callgrind: 142.5 M before, 73.2 M).
// Four runs of the writer before these last two cuts alternated with four of it (each with its
// statements file), load average 8 to 11, cores 5-7; medians with their range:
// - 1,000 events: 59.6 ms (54.3-66.0) before, 52.1 ms (49.4-52.8; 19,200 events/s) now; the
//   anchor 40.8 ms (39.9-43.8; 24,500/s): 0.78 of the anchor's rate (0.67 before).
// - 10,000: 376 ms (366-653) before, 340 ms (328-350; 29,400/s) now; the anchor 217 ms
//   (214-219; 46,200/s): 0.64 (0.61 before). With one iteration each
//   (--benchmark_min_time=0.01, three runs alternated), the flushes of new names alone: 1,000
//   events 61 ms (57-86), 0.64 of the anchor's rate (0.58 before); 10,000 403 ms (380-414),
//   0.52 (0.45); 100,000 4.14 s (4.00-4.20), 0.46 (0.41).
// - 100,000: 4.78 s (4.71-4.81) before, 3.90 s (3.84-4.00; 25,700/s) now; the anchor 1.89 s
//   (1.87-2.24; 53,000/s): 0.49 (0.48-0.56; 0.39 before). The iteration's CPU time 742 ms
//   (707-772) before, 556 ms (535-641) now. The goal of 0.7 is not met.
// - Statements a flush, as the bench counts them: 89 whatever the size (83 for a 1,000 batch
//   of stored names only), 91 to 93 before: the folders, all stored, skip four of theirs.
// - Where the 100,000-event flush's time goes now, in the server's slow log
//   (long_query_time=0, three runs): the insert of the 90,000 new names 0.64-0.67 s, their load
//   0.36-0.40 s, the last-use dates of the new ids 0.34-0.50 s and of the stored ones 0.01-0.04 s,
//   the weights 0.06-0.13 s, the match to stored names 0.02-0.08 s (with the second match, both
//   0.63 s), the reads 0.02-0.03 s; the events' load 0.55-0.75 s and their copy 1.08-1.31 s, as
//   the anchor's. What the anchor does not do is now mostly the two rows each new name stores,
//   in files and file_last_use, and the load that finds them new. Tried and dropped, measured
//   on the same rows: the session's isolation level and a larger tmp_table_size (none of those
//   statements faster by more than 0.05 s); the temporary tables as Aria
//   (default_tmp_storage_engine; the path-token statements 1.51 and 1.75 s against 1.77 and
//   1.61 as InnoDB, in alternated runs), which MySQL also lacks; other forms of the 90,000
//   last-use rows on a server of their own (plain INSERT ... SELECT 0.31 s, LOAD DATA ...
//   REPLACE 0.29 s, from the SEQUENCE engine 0.24 s, against 0.33-0.36 s as stored now).
//
// The first round (its file-event figures superseded by those above), then the mixed stream's:
// Measured in the bench preset with TMPDIR=/dev/shm on a shared 15-core machine at load average
// 28 to 35: five runs of the earlier writer (its statements file and its binary) alternated with
// five of the present one, the first three of these without the grouping of new names (which
// only the 100,000-event batch shows: its figure is of the last two and one more run); medians
// with their range, the anchor's over all ten runs:
// - 1,000 events: 77 ms (72-84; 13,100 events/s) before, 66 ms (60-72; 15,100/s) now; the
//   anchor 41 ms (37-57; 24,100/s): 0.63 of the anchor's rate.
// - 10,000: 688 ms (588-720; 14,500/s) before, 588 ms (457-621; 17,000/s) now; the anchor
//   247 ms (221-291; 40,500/s): 0.42.
// - 100,000: 8.07 s (7.49-8.15; 12,400/s) before, 5.90 s (5.81-5.93; 16,900/s) now; the anchor
//   1.84 s (1.67-1.98; 54,300/s): 0.31. 65 to 67 statements a flush whatever its size, before
//   and now. The writer's own CPU is about 0.4 s of it. In the server's slow log of one such
//   flush the folder and file ids of the temporary rows, the insert of some 90,000 new file
//   names, their last-use dates and the emptying of the temporary table take what the anchor
//   does not: the rows are resolved in place now (ids 0 rather than NULL until filled, so that
//   InnoDB updates them where they lie), new names are grouped by their collation weight rather
//   than by DISTINCT, and last-use dates already of today are not written again.
// - Mixed stream: 22.1 s (20.7-23.6; 4,500/s) and 64,415 statements at first, 12.5 s
//   (11.9-14.0; 8,000/s) and 35,835 statements once the replayed computer held its command-line
//   dates for the whole flush. What still grew with the batch was per process or module of the
//   log's rounds, counted in the server's general log of one flush: 7,144 calls of
//   add_process_statistics, and 7,142 each of the module lookup by hash, the rule lookup, the
//   signature-vote count and update_module_metadata. Now the process statistics are loaded and
//   added as a set, a batch reads each rule once, a module's metadata equal to what was merged
//   for it in the step is passed over, and more than 2,000 last-use days are loaded rather than
//   inserted 1,000 at a time. Five runs of the earlier binary (with its statements file)
//   alternated with five of this one, at load 6 to 8: 11.77 s (10.87-12.80; 8,500/s) and
//   35,853 statements before, 3.14 s (3.03-3.42; 31,800/s) and 145 now (118 from the second
//   flush on, as many as a 10,000-event batch takes); the anchor 0.84 s (0.76-0.91; 118,900/s)
//   over all ten: 0.27. The writer's own CPU went from 2.2 s to 0.45 s.
// - Mixed stream, third and fourth rounds (after the file events' path tokens moved to tables
//   of their own). The third: each new process's tokens were saved in a retried call of their
//   own with a pooled connection's ping (0.11 s of the writer's CPU, perf record -g); now in
//   one. Each distinct DNS answer is sent once and the replies' rows joined to it by key; a
//   process stored that day gets no last-use row; the statistics' subprocess update starts
//   from its table and the table is dropped. The fourth: an IPv4 address is made text without
//   sprintf and an event's operation code is looked up among its own class's rows (callgrind,
//   100,000 events: the consume 239.7 M instructions before, 209.8 M now; a date-time
//   arithmetic in place of gmtime_r took the flush from 252.7 M to only 249.1 M and was left
//   out). The mixed flush
//   was 0.4 s slower when the file-event cases ran before it: the anchor cases delete their
//   rows untimed, and InnoDB purged them in the background inside the next timed case (in the
//   slow log the mixed events' move took 0.98-1.33 s after those cases, 0.53-0.56 s alone,
//   1.89 s with only the anchors before it, 1.47-1.52 s with only the file-event flushes);
//   the anchor now waits for the purge. Four runs of the third round's binary alternated with
//   four of this one, --benchmark_filter=Mixed, cores 5-7, load 5 to 7: 1.58 s (1.50-1.59)
//   before, 1.57 s (1.54-1.64; 63,900 events/s) now, 159 statements; the anchor 0.90 s
//   (0.89-0.93) before, 0.92 s (0.90-0.95) now: 0.57 of its rate before, 0.59 now (the goal of
//   0.7 not met). The writer's CPU time 311 ms (281-327) before, 292 ms (262-301) now: its
//   cuts are within the wall time's noise. The whole bench (--benchmark_filter=WriterEndToEnd,
//   four runs of each, alternated, two of the new ones with the purge wait alone): the mixed
//   flush 2.72 s (2.54-2.92) before, 1.54 s (1.49-1.68) now; the 10,000-event anchor, which
//   also met the purge of its own previous iteration, 244 ms (217-279) before, 198 ms
//   (192-205) now. Where a first flush's server time goes (slow log): the events' move
//   0.53-0.56 s and load 0.30 s (the anchor's own work), the 7,144 new processes' load 0.24 s
//   (0.15 s without the trigger that fills the readers' columns, which runs per row), the DNS
//   replies 0.09 s, the statistics 0.06 s.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "BenchMariaDb.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/eventlog/PBEParser.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "WorkerBenchSetup.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlEventRecord.h"
#include "server/eventwriter/worker/SqlSyncWriter.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/sql/OperationCode.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlStatement.h"
#include "server/tools/ComputerEventWriter.h"
#include "support/ProcessTestSupport.h"
#include "support/TestPaths.h"
#include "support/WriterFileEventStream.h"

namespace {

constexpr const char* kEndToEndBenchDatabase = "norvs_writer_end_to_end";
constexpr std::int64_t kEndToEndBenchStart = test_support::kFileEventStreamStart;
constexpr int kEndToEndBenchLargest = 100'000;
// Far above the writer's ids, so that the anchor's rows never meet them.
constexpr std::int64_t kAnchorFirstId = 900'000'000'000'000;

// The sample log repeated to this many events, the mixed stream's one size.
constexpr int kMixedBenchEvents = 100'000;

// Records a clone of every event the log reader hands on.
class EventCloner final : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        events.push_back(event->clone());
        return true;
    }
    std::vector<std::unique_ptr<BaseEvent>> events;
};

class AnchorRowsWorker final : public SqlWriterWorker {
public:
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::writeEventRows;
};

struct EndToEndBenchFixture {
    EndToEndBenchFixture() {
        server = bench_support::benchMariaDbWith(kEndToEndBenchDatabase, std::string("SELECT 1;"),
                                                 error);
        if (server == nullptr) {
            return;
        }
        server->run(fmt::format("DROP DATABASE IF EXISTS {};", kEndToEndBenchDatabase));
        server->applySchema(kEndToEndBenchDatabase);
        writeAnchorFiles();

        sql_writer_ids::clearIdCounters();
        server_tools::ComputerEventWriterOptions options;
        options.socket = server->socket().string();
        options.database = kEndToEndBenchDatabase;
        options.workFolder = folder.path() / "writer";
        options.statementsFolder = test_support::sourcePath("server/sql");
        writer = std::make_unique<server_tools::ComputerEventWriter>(options);
        // The process is stored once; the measured batches are its file events.
        ProcessEvent exec(tool, utils::toTimePoint(kEndToEndBenchStart), 40u);
        writer->writer().consume(&exec);
        writer->flush();
    }

    // One data file per batch size, as the writer's row writer makes it for these events.
    void writeAnchorFiles() {
        worker_bench::WorkerBenchSetup<AnchorRowsWorker> setup;
        const auto process = std::make_shared<ExistingProcessReference>(1, 0, 0, nullptr, nullptr);
        for (int i = 0; i < kEndToEndBenchLargest; ++i) {
            const FileIoReadWriteEvent event(
                nullptr, utils::toTimePoint(kEndToEndBenchStart + i * 1000), 67u);
            setup.worker->eventRecords.emplace_back(
                event, 24,
                textTarget(1, 64, test_support::fileEventStreamDirectory(i),
                           test_support::fileEventStreamFile(i), 0),
                process, emptyProcessReference());
        }
        for (const int count : {1'000, 10'000, 100'000}) {
            std::vector<SqlEventRecord*> records;
            for (int i = 0; i < count; ++i) {
                SqlEventRecord& record = setup.worker->eventRecords[static_cast<std::size_t>(i)];
                record.takenId = kAnchorFirstId + i;
                records.push_back(&record);
            }
            SqlBulkLoader loader(&setup.statements, setup.configuration.get());
            loader.writeDataFile([&](SqlBulkSerializer* serializer) {
                FileDirStatistics files;
                FileDirStatistics directories;
                setup.worker->writeEventRows(serializer, records, &files, &directories);
                return true;
            });
            std::filesystem::copy_file(loader.dataFilePath(), anchorFile(count));
        }
        const auto text = [&](ESqlStatement id) { return setup.statements.getStatement(id).text; };
        anchorColumns =
            fmt::format(fmt::runtime(text(ESqlStatement::EVENTS_TEMPTABLE_COLUMNS)), 330, 260);
        bulkInsert = text(ESqlStatement::BULK_INSERT);
        insertEvents = text(ESqlStatement::INSERT_EVENTS);
    }

    // The events data file of the mixed stream, made once: a first batch of it stored by the
    // writer, then its rows read back with their folder and file texts, as a first batch
    // would have them unresolved, under ids far from the writer's. Empty when that failed.
    std::filesystem::path mixedAnchorFile() {
        const std::filesystem::path file = folder.path() / "events-mixed.txt";
        if (std::filesystem::exists(file)) {
            return file;
        }
        const auto events = mixedBatch(kMixedBenchEvents);
        const long long before = storedEvents();
        for (const auto& event : events) {
            writer->writer().consume(event.get());
        }
        writer->flush();
        const auto rows = server->run(
            fmt::format(
                "SELECT e.eventId + {}, e.timestamp, e.opcode, e.mountpoint, "
                "COALESCE(d.dirName, ''), NULL, NULL, COALESCE(f.fileName, ''), NULL, "
                "NULL, e.kindByte, e.smallValue, e.process, e.targetProcess FROM events e "
                "LEFT JOIN directories d ON d.dirId = e.dirId LEFT JOIN files f ON "
                "f.fileId = e.fileId WHERE e.eventId < {} ORDER BY e.eventId DESC LIMIT {};",
                kAnchorFirstId, kAnchorFirstId, storedEvents() - before),
            kEndToEndBenchDatabase);
        std::string text;
        for (const auto& row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                text += i == 0 ? "" : "\t";
                text += row[i] == "NULL" ? "\\N" : row[i];
            }
            text += '\n';
        }
        test_support::writeFile(file, text);
        return rows.empty() ? std::filesystem::path() : file;
    }

    std::filesystem::path anchorFile(int count) const {
        return folder.path() / fmt::format("events-{}.txt", count);
    }

    std::vector<std::unique_ptr<BaseEvent>> batch(int count) {
        auto events = test_support::fileEventStreamBatch(tool, nextSecond, 0, count);
        nextSecond += count;
        return events;
    }

    // The sample log's events, cloned again and again until there are `count`: its processes
    // start anew with each round, its files and folders repeat.
    std::vector<std::unique_ptr<BaseEvent>> mixedBatch(int count) {
        if (sampleEvents.empty()) {
            EventCloner cloner;
            PBEParser parser(dummyReporting(), &cloner, 16);
            std::ifstream log(test_support::dataPath("pbEvents/sample.pbd"), std::ios::binary);
            if (!parser.load(log) || cloner.events.empty()) {
                return {};
            }
            sampleEvents = std::move(cloner.events);
        }
        std::vector<std::unique_ptr<BaseEvent>> events;
        events.reserve(static_cast<std::size_t>(count));
        while (events.size() < static_cast<std::size_t>(count)) {
            for (const auto& event : sampleEvents) {
                if (events.size() < static_cast<std::size_t>(count)) {
                    events.push_back(event->clone());
                }
            }
        }
        return events;
    }

    long long storedEvents() const {
        const auto rows = server->run(
            fmt::format("SELECT COUNT(*) FROM events WHERE eventId < {};", kAnchorFirstId),
            kEndToEndBenchDatabase);
        return rows.empty() || rows[0].empty() ? -1 : std::stoll(rows[0][0]);
    }

    long long questions() const {
        const auto rows = server->run("SHOW GLOBAL STATUS LIKE 'Questions';");
        return rows.empty() || rows[0].size() < 2 ? 0 : std::stoll(rows[0][1]);
    }

    // The mariadb client's session over `script`; false when it failed.
    bool runClient(const std::string& script) const {
        test_support::writeFile(folder.path() / "client.sql", script);
        const std::string command = fmt::format(
            "timeout 300 {} --no-defaults --socket='{}' --user=root --local-infile=1 "
            "--default-character-set=utf8mb4 {} < '{}' > /dev/null 2> '{}'",
            test_support::MariaDbServer::kClient, server->socket().string(), kEndToEndBenchDatabase,
            (folder.path() / "client.sql").string(), (folder.path() / "client.err").string());
        return std::system(command.c_str()) == 0;
    }

    test_support::MariaDbServer* server = nullptr;
    std::string error;
    test_support::TempDir folder;
    std::shared_ptr<ProcessInfo> tool = test_support::fileEventStreamTool();
    std::vector<std::unique_ptr<BaseEvent>> sampleEvents;
    std::unique_ptr<server_tools::ComputerEventWriter> writer;
    std::int64_t nextSecond = 1;
    std::string anchorColumns;
    std::string bulkInsert;
    std::string insertEvents;
};

// The one fixture of the run; null, the case skipped with the reason, when it could not be made.
EndToEndBenchFixture* endToEndBenchFixtureOrSkip(benchmark::State& state) {
    static EndToEndBenchFixture fixture;
    if (!fixture.writer) {
        state.SkipWithError(fixture.error.c_str());
        return nullptr;
    }
    return &fixture;
}

void endToEndBenchSizes(benchmark::internal::Benchmark* bench) {
    bench->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The timed consume and flush of `makeBatch(count)`; every event with an operation code must be
// stored.
template <typename MakeBatch>
void consumeAndFlushCase(benchmark::State& state, int count, MakeBatch&& makeBatch) {
    EndToEndBenchFixture* fixture = endToEndBenchFixtureOrSkip(state);
    if (fixture == nullptr) {
        return;
    }
    long long statements = 0;
    long long expected = fixture->storedEvents();
    for (auto _ : state) {
        state.PauseTiming();
        auto events = makeBatch(*fixture, count);
        for (const auto& event : events) {
            expected += getOperationCode(*event) != 0 ? 1 : 0;
        }
        const long long before = fixture->questions();
        state.ResumeTiming();
        for (const auto& event : events) {
            fixture->writer->writer().consume(event.get());
        }
        fixture->writer->flush();
        state.PauseTiming();
        // The SHOW that reads the count is one of them.
        statements += fixture->questions() - before - 1;
        events.clear();
        state.ResumeTiming();
    }
    // Timed storing anything less than every event would be no measurement.
    if (fixture->storedEvents() != expected) {
        state.SkipWithError("the writer did not store every event");
        return;
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["statements"] = benchmark::Counter(static_cast<double>(statements) /
                                                      static_cast<double>(state.iterations()));
}

void WriterEndToEndConsumeAndFlush(benchmark::State& state) {
    consumeAndFlushCase(
        state, static_cast<int>(state.range(0)),
        [](EndToEndBenchFixture& fixture, int count) { return fixture.batch(count); });
}
BENCHMARK(WriterEndToEndConsumeAndFlush)->Apply(endToEndBenchSizes);

// The client's load of `file` and the move of its rows into `events`, timed; the rows are
// removed again untimed, their purge waited for.
void clientLoadAndInsertCase(benchmark::State& state, EndToEndBenchFixture* fixture,
                             const std::filesystem::path& file, int count) {
    const std::string script = fmt::format(
        "SET time_zone = '+00:00';\nCREATE TEMPORARY TABLE anchor_events ({});\n{};\n{};\n",
        fixture->anchorColumns,
        fmt::format(fmt::runtime(fixture->bulkInsert), "anchor_events", file.string(), ""),
        fmt::format(fmt::runtime(fixture->insertEvents), fixture->writer->computerId(),
                    "anchor_events", 0));
    for (auto _ : state) {
        if (!fixture->runClient(script)) {
            state.SkipWithError(
                test_support::readFile(fixture->folder.path() / "client.err").c_str());
            return;
        }
        state.PauseTiming();
        fixture->server->run(fmt::format("DELETE FROM events WHERE eventId >= {};", kAnchorFirstId),
                             kEndToEndBenchDatabase);
        // The purge of the deleted rows runs behind the DELETE: left to run, it would be timed
        // in whatever case came next (the mixed flush 0.4 s slower after these cases).
        fixture->server->run("SET GLOBAL innodb_max_purge_lag_wait = 0;");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void WriterEndToEndClientLoadAndInsert(benchmark::State& state) {
    EndToEndBenchFixture* fixture = endToEndBenchFixtureOrSkip(state);
    if (fixture == nullptr) {
        return;
    }
    const int count = static_cast<int>(state.range(0));
    clientLoadAndInsertCase(state, fixture, fixture->anchorFile(count), count);
}
BENCHMARK(WriterEndToEndClientLoadAndInsert)->Apply(endToEndBenchSizes);

void WriterEndToEndMixedConsumeAndFlush(benchmark::State& state) {
    consumeAndFlushCase(state, kMixedBenchEvents, [](EndToEndBenchFixture& fixture, int count) {
        return fixture.mixedBatch(count);
    });
}
BENCHMARK(WriterEndToEndMixedConsumeAndFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

void WriterEndToEndMixedClientLoadAndInsert(benchmark::State& state) {
    EndToEndBenchFixture* fixture = endToEndBenchFixtureOrSkip(state);
    if (fixture == nullptr) {
        return;
    }
    const std::filesystem::path file = fixture->mixedAnchorFile();
    if (file.empty()) {
        state.SkipWithError("the mixed stream stored no events");
        return;
    }
    clientLoadAndInsertCase(state, fixture, file, kMixedBenchEvents);
}
BENCHMARK(WriterEndToEndMixedClientLoadAndInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
