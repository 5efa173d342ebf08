// The agent's whole event path as the daemon assembles it (tests/support/AgentEventPath.h):
// the replay stream (ReplayBenchCorpus.h) handed packet by packet to the library callback,
// through the parser and the forwarder into the event-log (PBE) writer and the asynchronous
// queue, the rules host with the thousand generated rules of RuleEvaluatorConsume (and two
// that fire on one process each), the offline server writer's serializer into counted batches,
// and behind it the rule-action and ECS converters into counted stores. Stand-ins only at the
// edges: nothing is written to disk or sent anywhere. Variant 1 has the ECS converters on, as
// once the endpoint product reads telemetry; variant 0 has them off.
//
// Each iteration builds the path (untimed), delivers the stream, ends the run (the parser's
// shutdown, every stage drained, the PBE output written) and releases it (untimed). Time is
// the process's processor time, all threads together: the cost per core, whatever the stages'
// threads overlap. Every 10,000 packets the path is drained, as the serializer's own threshold
// of 5,000 events would start a pass anyway: a library delivers at the machine's pace, and
// without the drain a stage that falls behind collects the whole stream in memory.
//
// Counters: events/s and packets/s per processor second; walk_share, the events per second as a
// share of the packets per second of BM_ReplayWalkOnly's walk, measured in the same run on the
// same stream (0.025 of a walk of 10 M packets/s is 250 k events/s, 4 us an event all in);
// records and batches per event.
// BM_AgentEventPathStageShares runs one round with the stage timers on and gives each stage's
// share of the path's processor time in that round (parser: the library callback and the parser
// on the delivering thread; pbe: the event-log writer; handoff: the queue's taking of each
// event; rules: the rules host; serializer: the serializer's thread without the converters; ecs:
// the rule-action and ECS converters; rest: what no timer covers, the queue's and the threads'
// wake-ups among it), with the clock's own cost taken out. The timers read the thread's clock, a
// system call (0.6-0.8 us a read on the shared machine), three times two an event: a timed call
// that does nothing reads about 0.6 us, as much as the queue's hand-off read in all, and the
// reads took 0.43-0.50 of the round (`timers`). Their cost, measured before and after the round,
// comes off each stage and its thread; the shares are of what is left. Until it did, the
// hand-off read 0.087 of the round, the PBE writer 0.115 and the rules host 0.025 (callgrind:
// the hand-off's 2,817 calls 112 instructions each, 0.7 % of the path's). What the reads' own
// cost does not hold is the slowing of what runs after each system call: the round less that
// cost still took 1.4 times the untimed path's processor time with ECS on (about 59 ms against
// 41 ms, one after the other on one core) and 3 times with it off (55 against 18), so the
// shares are near, not exact, and most of the rest of the timers' toll lands in the stages
// they time and the parser's code after them. Timing a random one in sixteen of the per-event
// calls (the first 256 all) cut the round's reads to 0.07 of it but left the shares noisier
// than the toll: a converter's or the event-log writer's rare costly event, counted sixteen
// times or not at all, moved their shares by half between rounds. maxrss_MB is the process's
// peak so far: meaningful when the benchmark runs alone.
//
// Run it pinned to one core, with the agent's scratch folder in memory:
//   TMPDIR=/dev/shm taskset -c 3 build/bench/bench/norvs_bench --benchmark_filter=AgentEventPath
// Instructions, repeatable whatever else the machine runs (the three threads' work only):
//   TMPDIR=/dev/shm NORVS_BENCH_REPLAY_PROCESSES=400 valgrind --tool=callgrind
//     --collect-atstart=no --toggle-collect='*deliverAgentPathCorpus*'
//     --toggle-collect='*AsyncEventsQueue::processOnePass*'
//     --toggle-collect='*BatchSerializer::runPass*' build/bench/bench/norvs_bench
//     --benchmark_filter='BM_AgentEventPath/ecs:1' --benchmark_min_time=0
//
// As first measured (2,000 processes, 34,000 packets, 0.41 events a packet, 0.86 ECS records
// an event with ECS on), pinned to one core of the shared 8-core machine: ECS on 27-46 k
// events/s (walk_share 0.0031-0.0035; the converters take half of it, the host block of every
// record a third of all), ECS off 136 k events/s (walk_share 0.0085). Callgrind over 400
// processes (6,800 packets, 2,817 events): 223 k instructions an event with ECS on, 66 k with
// it off. Peak RSS at a million packets: 597 MB with ECS on, 516 MB off, against 262 MB of
// BM_ReplayThroughParser/0; the event-log writer keeps its one batch for the agent's life.
//
// After the converters' cuts (host block made once, records on an arena, texts written in
// place), medians of three on a machine loaded 15-18 deep: ECS on 87 k events/s (walk_share
// 0.0050, a fifth of the 0.025 aimed at), ECS off 143 k (0.0084); BM_ReplayWalkOnly 10.6 M
// packets/s in the same run. Stage shares with ECS on: converters 0.32, parser 0.25,
// serializer 0.19, PBE writer 0.09, queue hand-off 0.07, rules 0.06. Callgrind as above:
// 105 k instructions an event with ECS on, 64 k off. Peak RSS at a million packets: 437 MB
// with ECS on (1.7 times the 262 MB of BM_ReplayThroughParser/0), 356 MB off.
//
// With the lent blocks and the host block's related texts written as bytes serialised once and the
// rule evaluator's gate-group heap holding plain numbers, callgrind as above: 94.2 k instructions
// an event with ECS on (265.3 M for the 2,817 events; 99.3 k with the lent blocks alone, 96.2 k
// with the heap too), 61.8 k off (63.6 k before the heap's cut). Processor time (before the related
// texts), medians of three pinned to one core on the machine loaded 13 deep: ECS on 84 k events/s
// (walk_share 0.0051, a fifth of the 0.025 aimed at), ECS off 136 k (0.0083), BM_ReplayWalkOnly
// 11.2 M packets/s; within the noise of the run above (two earlier runs at load 7-12 gave 48-59 k
// and 87-95 k, the off path too, which these changes hardly touch). Stage shares with ECS on:
// converters 0.27, parser 0.28, serializer 0.18, PBE writer 0.11, queue hand-off 0.08, rules 0.07.
// Peak RSS not measured again (nothing here changes what the path keeps).
//
// With the file field set written straight into the converter's arena record and the library
// filter reading its reputation setting only for modules with cloud data, callgrind as above:
// 90.9 k instructions an event with ECS on (256.2 M; 93.7 k before these cuts), 57.4 k off
// (161.7 M). Still the converters a third (the record's build, then its serialisation with
// protobuf's UTF-8 check of every text), the parser a quarter (the paths' normalisation and
// known-folder search, the packets' attributes), rules and allocation the rest. Processor time
// not comparable: pinned to one core of the machine loaded 13 deep, ECS on 24 k events/s
// (walk_share 0.0025), ECS off 37 k (0.0038), BM_ReplayWalkOnly 8.6 M packets/s.
//
// With each process's field set, each library's executable block and the vendor host written as
// bytes made once (made again whenever what they are made of changes), the known-path search
// passing over patterns by their first two characters and truncate leaving short paths alone,
// callgrind as above: 81.9-82.4 k instructions an event with ECS on (230.6-232.1 M; 253.0 M, 89.8
// k, on the same machine before these cuts; the total moves by a million or two with how the
// queue's and the serializer's threads cut their passes), 55.4 k off (156.2 M). Where the 232.1
// M go: the converters 76.1 M (the telemetry records' frame 30.9 M, their serialisation 21.7 M,
// protobuf's UTF-8 check of every text among it; 5.3 M of the rest are the descriptors that the
// triggering event's JSON writer links on first use, once in the agent's life), the rules host
// 64.7 M, the delivering thread 63.2 M (the event-log writer 20.3 M of it; the paths'
// normalisation and lower-casing and the packets' attributes most of the rest), the serializer
// without the converters 28.0 M. Processor time not measured: the machine is shared. With the
// range hash of module identities reading whole words: 228.4 M (81.1 k an event), the
// converters 74.4 M.
//
// With the process blocks' related hashes and users lent, the vendor telemetry block made on the
// record's arena, the event's four constant texts written in as bytes, wide texts lower-cased
// without the C library for ASCII, the event-log writer's string and path tables hashed, the
// sensitive-file search comparing known folders first, the known-path search walking only the
// patterns a text's start leaves, and the rule evaluator's providers reset through a list:
// callgrind as above, 206.5 M instructions, 73.3 k an event with ECS on (230.0 M, 81.6 k, in the
// same session before these cuts), 141.1 M, 50.1 k, off (156.2 M, 55.4 k, at the cuts above).
// Where the 206.5 M go: the converters 67.2 M (74.4 M before), the rules host 61.3 M (64.8 M),
// the delivering thread 53.0 M (62.9 M; the event-log writer 17.7 M of it, 20.3 M before), the
// serializer without the converters 25.0 M (27.9 M). What remains of the converters is mostly
// the records' serialisation (protobuf's UTF-8 check of every text among it) and the vendor
// process blocks made for every record; of the rules host, the gate groups' heap (9.9 M) and the
// conditions. Processor time, medians of three pinned to one core on the machine loaded 8-13
// deep: ECS on 103 k events/s (walk_share 0.0053, a fifth of the 0.025 aimed at), ECS off 166 k
// (0.0086). Peak RSS at a million packets (59,000 processes), each run alone: 428 MB with ECS on
// against 263 MB for BM_ReplayThroughParser/0 (1.6 times; these cuts change nothing it keeps).
//
// With the event-log batches on an arena of their own, the rule evaluator's gate groups known
// False left out of its heap, and a process condition's False in the per-process cache settling
// its group before the event's memo holds it: callgrind as above, 161.8 M instructions, 57.4 k
// an event with ECS on (208.2 M, 73.9 k, in the same session before these cuts; 198.7 M after
// the arena, 195.6 M after the heap's cut), 96.9 M, 34.4 k, off (142.9 M, 50.7 k). Where the
// 161.8 M go: the converters 65.8 M (their records' serialisation, with the lent blocks spliced
// in, 21.9 M of it), the delivering thread 50.6 M (the event-log writer 14.1 M of it, 17.7 M
// before), the rules host 27.0 M (59.9 M before), the serializer without the converters about
// 17 M. Processor time, medians of three pinned to one core, each next to the build before these
// cuts in the same run, on the machine loaded 9-10 deep: ECS on 75.8 k events/s against 59.1 k
// (walk_share 0.0044 against 0.0034, a sixth of the 0.025 aimed at), ECS off 147.7 k against
// 97.1 k (0.0080 against 0.0055); BM_ReplayWalkOnly 15.7-17.0 M packets/s. Stage shares with ECS
// on: converters 0.31, parser 0.25, serializer 0.20, PBE writer 0.09, rules 0.08, queue hand-off
// 0.05. Peak RSS at a million packets, each run alone: 410 MB with ECS on (428 MB before) against
// 262 MB for BM_ReplayThroughParser/0, 1.57 times.
//
// With the packets' UTF-16 texts widened straight into the caller's text: callgrind as above,
// 157.0 M instructions, 55.7 k an event with ECS on (159.1 M, 56.5 k, in the same session
// before; the path readings 4.0 M to 1.8 M), 91.2 M, 32.4 k, off (93.3 M, 33.1 k). Totals move
// by a million or two between runs of one build with how the threads cut their passes; the
// reading's own figure does not. Still the largest parts: the records' serialisation (protobuf's
// 11.6 M over the records and their blocks, its UTF-8 check of every text among it), the rules
// host, the event-log writer; SHA-1 of the operation keys 3.7 M (one block each, without the
// processor's SHA instructions under valgrind). Processor time, one run pinned to one core on the
// machine loaded 4-8 deep, each build after the other: ECS on 91.8 k events/s before and 130.1 k
// after (walk_share 0.0053 and 0.0068), ECS off 217.7 k and 191.4 k (0.0115 and 0.0101): the noise
// of the shared machine, larger than the cut. Peak RSS at a million packets, each run alone: 420.8
// MB before and 420.5 MB after, against 262.9 MB and 263.0 MB for BM_ReplayThroughParser/0
// (1.60 times). Massif over 6,000 processes puts a quarter of the heap's peak in the event-log
// batch's arena, which the writer keeps until a file writer starts a new batch.
// With a write's or read's path lent to its duplicate check instead of copied into the key:
// 156.5 M instructions, 55.6 k an event with ECS on (the checks 5.4 M to 4.8 M).
//
// With the event-log batch held as its records' wire bytes (only an open repeat of a file read
// or write still a message) and a process's set of loaded modules holding its first member in
// place: peak RSS at a million packets (59,000 processes), each run alone pinned to one core
// with taskset, three runs of each build one after the other on the machine loaded 8-12 deep
// (maxrss_MB, in MiB; the replay bench's from /usr/bin/time): ECS on 410.6-410.8 before,
// 314.1-314.8 with the event-log cut alone, 251.4-251.6 after, against 256.6-256.7 for
// BM_ReplayThroughParser/0 (1.60 times before, 0.98 after); ECS off 329.6-329.8 before,
// 233.8 after. The whole bench process now peaks in the walk floor's pass after the path, at
// the replay bench's own peak (262.9 MB by /usr/bin/time against 420.6 MB before). Massif over
// 6,000 processes: the heap's peak 50.6 MB before, 37.9 MB with the event-log cut (its batch
// 13.5 MB of arena before, 2.1 MB of bytes after, for 1.7 MB written), 31.1 MB after, against
// 20.2 MB for BM_ReplayThroughParser/0; what the path holds beyond that is mostly the ECS
// pipeline's per-process counts and blocks, the rules, and the databases' buffers. Callgrind
// as above: 159.4 M instructions against 157.9 M before (the records' serialisation moves from
// the flush to their append; within the noise of one build's runs).
// With the lent fields' splice writing through a pointer, the vendor process's UUID text written
// from a table, the rule conditions' cache keeping the entry it found last, the related field set
// of a record whose related texts are its process's and the host's alone made once per process
// block, a library load's dll and a connection's destination and source written straight into the
// arena record, the module cache's second digest lookup left out when the first finds both, the
// record's two times set in place, the converter's store vector and text kept for the next record,
// and the rule evaluator resetting only the providers an event asked: callgrind as above, 144.0-
// 145.6 M instructions over three runs, 51.1-51.7 k an event with ECS on (156.5 M, 55.6 k, the
// build before these cuts in the same session), 87.5-89.0 M, 31.0-31.6 k, off (92.2 M, 32.7 k).
// Where 145.4 M go: the converters 56.4 M (65.7 M before; protobuf's serialisation of the records
// and their blocks 11.3 M of it, the splices 5.1 M more, the process blocks' first builds 4.1 M,
// the libraries' entries 2.5 M, most of that the module cache's two answers for each), the
// delivering thread 48.0 M (48.1 M; the event-log writer 14.1 M of it), the rules host 24.0 M
// (24.6 M; 22.6-24.0 M with how the queue cuts its passes), the serializer without the converters
// about 17 M (18 M; the local filter's evaluator 3.6 M of it, 4.7 M before). Processor time,
// medians of five pinned to one core, four runs of each build (the first two of these cuts
// without the providers' one), each next to the other, on the machine loaded 9-11 deep: ECS on
// 80.4-94.4 k events/s before and 93.3-104.0 k after (walk_share 0.0048-0.0055 against
// 0.0056-0.0060, still a fifth of the 0.025 aimed at); ECS off 138.5-152.1 k before and 155.6-194.7
// k after (0.0081-0.0092 against 0.0090-0.0109, more than its 3-5 % fewer instructions explain: the
// noise of the shared machine). BM_ReplayWalkOnly 15.7-16.9 M packets/s in the same runs.
//
// With the event-log writer's context records and a process's start and end written as wire
// bytes, its string table hashing two characters a step, its records' times set in place and
// its last-interned paths kept in slots by their text's hash, a normalizer's path text going
// into its Path without being folded again, a path's truncation searching once, the
// sensitive-file search asking once per run of rows whether a path's folder fits, and the
// packet reader listing a packet's attributes as far as its finds have walked: callgrind as
// above, 136.39-136.40 M instructions over two runs, 48.4 k an event with ECS on (143.88 M,
// 51.07 k, the build before these cuts in the same session; both with the serializer's two
// passes; a third run cut three passes, 138.10 M), 80.84 M, 28.7 k, off (88.40 M, 31.38 k).
// Where 136.39 M go: the delivering thread 43.46 M (48.31 M before; the event-log writer
// 7.41 M of it, 10.24 M before), the serializer without the converters 14.34 M (17.08 M; its
// event-log writer most of the cut), the converters 55.94 M and the rules host 22.66 M, which
// these cuts leave as they were. Processor time (before the packet reader's cut), medians of
// three pinned to one core, four runs of each build one after the other, on the machine
// loaded 6 deep: ECS on 86.1-116.2 k events/s before and 93.9-142.0 k after (walk_share
// 0.0050-0.0064 against 0.0055-0.0074, still a quarter to a fifth of the 0.025 aimed at); ECS
// off 137.3-240.4 k before and 149.0-195.7 k after (0.0078-0.0127 against 0.0089-0.0101): the
// shared machine's noise is larger than the 5 to 8 % fewer instructions. BM_ReplayWalkOnly
// 14.8-17.8 M packets/s in the same runs.
//
// With the parser's path readings kept by the very bytes they came from (a repeated write
// checked by its path's digest before an event is made for it), the module cache's last finds,
// the event-log writers' records written as wire bytes, the serializer's queue a vector, the
// queue waking its worker only when it was empty, the rules host's condition results held as
// bits beside its cache, and the ECS converters' event, related, vendor process head and dll
// field sets written as bytes made once: callgrind as above, 93.00-93.02 M instructions over two
// runs, 33.0 k an event with ECS on (136.16 M, 48.3 k, the build before these cuts in the same
// session), 51.96 M, 18.4 k, off (80.6-82.2 M, 28.6-29.2 k). Where 93.0 M go: the converters
// 41.4 M (55.9 M before), the delivering thread 27.0 M (43.3 M; its event-log writer 3.5 M,
// 7.1 M before), the rules host 16.1 M (22.6 M), the serializer without the converters 8.5 M
// (14.3 M). Processor time, medians of three pinned to one core, three rounds of each build one
// after the other, three times as the cuts were merged (the last with all of them), on the
// machine loaded 2-6 deep: ECS on 85-159 k events/s before and 128-214 k after (walk_share
// 0.0052-0.0081 against 0.0084-0.0125, still a half to a third of the 0.025 aimed at); ECS off
// 142-277 k before and 233-417 k after (0.0085-0.0141 against 0.0150-0.0228).
// BM_ReplayWalkOnly 10.1-18.3 M packets/s in the same runs. Peak RSS at a million packets, run
// alone: 249.2-249.7 MiB with ECS on (249.8 before) against 256 MiB for BM_ReplayThroughParser/0
// (0.97 times).
//
// With the parser's frequent handlers handing their events to the queue instead of its clone, the
// rules host's process gates evaluated in place and passed over by words of the process's and
// its parent's False bits, the ECS process blocks, file field sets and record times written as
// bytes, the converters' arena emptied only once half its block is used, the packet reader
// answering an attribute's first slot inline, the module cache's lookups in 256 slots and the
// event-log writers remembering the process chain they wrote last: callgrind as above, 76.96 M
// instructions over two runs, 27.3 k an event with ECS on (93.04 M, 33.0 k, the build before
// these cuts in the same session), 42.84 M, 15.2 k, off (about 52 M, 18.4 k). Where 76.96 M go:
// the serializer's thread 42.37 M, of it the converters 34.19 M (41.2 M before; the indicators'
// 6.76 M are mostly the JSON writer's type layouts, 5.30 M made once in the agent's life), the
// local filter 2.45 M and the event-log writer about 3.5 M; the delivering thread 23.65 M (26.0
// M; parser dispatch 19.0 M, its event-log writer 3.27 M); the queue's thread, the rules host,
// 9.98 M (16.1 M). Processor time, medians of three, both builds at the same time on cores of
// their own, three rounds with the cores swapped once, on the machine loaded 3 deep: ECS on
// 139-196 k events/s before and 158-239 k after (walk_share 0.0086-0.0125 against 0.0091-0.0153
// from events/s over the walk's packets/s, still a half to a third of the 0.025 aimed at); ECS
// off 239-277 k before and 258-302 k after; BM_ReplayWalkOnly 15.1-17.2 M packets/s in the
// same runs. The cut in processor time is smaller than in instructions: callgrind's cache model
// puts 3.5 % of the instruction fetches out of the first-level cache (2.8 M misses over the
// path's code, spread thinly: no function holds 2 % of them). Peak RSS at a million packets,
// run alone: 250.2 MiB with ECS on against 256.7 MiB for BM_ReplayThroughParser/0 (0.97 times).
//
// With the event-log writers' records written inline and framed in place, the rules host's gate
// groups linked through their selection and process gates opened in one step, text comparisons
// bound to their operator, the parser's operation objects kept in place, a packet's attributes
// listed once, the connections', path readings' and module cache's last finds, UTF-16 texts
// widened eight units at a time, the ECS process blocks and vendor process trees written in
// place, and the vendor, schema, agent and endpoint blocks lent as bytes: callgrind as above,
// 62.65 M instructions, 22.2 k an event with ECS on (76.96 M, 27.3 k, at the build before these
// cuts; 64.49 M half way), 34.51 M, 12.3 k, off (42.84 M). Where 62.65 M go: the serializer's
// thread 34.75 M (the converters 28.45 M, of them the telemetry records 21.17 M and the
// indicators 6.76 M, 6.1 M of which link protobuf's descriptors once in the agent's life; the
// local filter 1.99 M), the delivering thread 20.07 M (parser dispatch 15.74 M), the queue's
// thread, the rules host, 7.83 M; both event-log writers 4.84 M (6.75 M before). Processor time,
// medians of three, both builds at the same time on cores of their own, four rounds with the
// cores swapped each round, on the machine loaded 4-6 deep: ECS on 217-255 k events/s before and
// 215-336 k after (walk_share 0.0111-0.0130 against 0.0122-0.0173, still short of the 0.025 aimed
// at), ECS off 318-465 k before and 388-612 k after (0.0188-0.0236 against 0.0225-0.0311);
// BM_ReplayWalkOnly 16.4-18.3 M packets/s in the same runs. Stage shares with ECS on: parser
// 0.31, ecs 0.28, serializer 0.17, pbe 0.10, handoff 0.07, rules 0.05. Peak RSS at a million
// packets, run alone: 244.4 MiB with ECS on against 256.7 MiB for BM_ReplayThroughParser/0 (0.95
// times).
//
// With the module cache's change generation and the loaded-module sets' stamps, by which a
// process's library entries, image entry and library loads' module entries are used again
// exactly while neither moves (the library entries then lent to the serialisation); the
// telemetry builders filling the record they are given, with the event block's texts kept per
// operation code and the converter's context kept; ended processes' operations caches taken up
// by the next; the packet's pid read once; paths keeping their file name's start and normalised
// and encoded into their reading's own texts; the event-log writers' module, path, string and
// process-id records written in place; operations that no rule names sharing one rule list and
// the evaluation contexts set up inline: callgrind as above, 54.86 M instructions, 19.5 k an
// event with ECS on (62.65 M, 22.2 k, before these cuts), 30.17 M, 10.7 k, off (34.51 M). Where
// 54.86 M go: the serializer's thread 30.46 M (the converters 24.71 M, of them the telemetry
// records 17.43 M and the indicators 6.76 M, 6.1 M of which link protobuf's descriptors once in
// the agent's life; the local filter 1.68 M), the delivering thread 17.81 M (parser dispatch
// 13.58 M), the queue's thread, the rules host, 6.59 M; both event-log writers 4.29 M.
// Processor time, medians of three, both builds at the same time on cores of their own, four
// rounds with the cores swapped each round, twice (half way, the machine loaded 5-6 deep, and at
// the end, 4.5-7 deep): ECS on 222-332 k and 170-289 k events/s before against 221-376 k and
// 195-326 k after (walk_share 0.0101-0.0170 against 0.0117-0.0195, still short of the 0.025
// aimed at), ECS off 336-519 k before against 321-630 k after (0.0184-0.0284 against
// 0.0197-0.0327); BM_ReplayWalkOnly 14.9-18.1 M packets/s in the same runs. Stage shares with
// ECS on: parser 0.32, ecs 0.26-0.27, serializer 0.18, pbe 0.10-0.11, handoff 0.07-0.08, rules
// 0.03-0.05. Peak RSS at a million packets, run alone: 245.2 MiB with ECS on against 256.7 MiB
// for BM_ReplayThroughParser/0 (0.96 times).
//
// With a new process's gate conditions on its command line and owner taking their results from an
// earlier process with the same texts; the ECS process blocks and vendor heads kept as shapes
// shared by the processes of one program, owner and parent, library entry runs shared by the
// processes that load the same libraries, and the vendor telemetry block, the event field set's
// constants, schema version, agent and host written from kept bytes; the parser's connection and
// process tables keeping their emptied room, events other than process starts handed on past the
// fork filter's visit and kept path readings four to a set; the event-log writers' short frames
// written directly and the serializer cutting its segments where the processing states were queued;
// the parser's packet context and lock inline and the module cache keeping its last finds when a
// module is inserted: callgrind as above, 45.59-45.76 M instructions, 16.2 k an event with ECS on
// (54.87 M, 19.5 k, before these cuts), 25.10-25.76 M, 8.9-9.1 k, off (30.46 M; the spread is how
// the queue cuts its passes). Where 45.76 M go (before the last two cuts, which took 0.25 M from
// the delivering thread): the serializer's thread 26.07 M (the converters 20.44 M, of them the
// telemetry records 13.17 M and the indicators 6.75 M, 6.1 M of which link protobuf's descriptors
// once in the agent's life; the local filter 1.69 M), the delivering thread 16.85 M (parser
// dispatch 12.63 M), the queue's thread, the rules host, 2.84 M (6.59 M); both event-log writers
// 4.15 M. Processor time, medians of three (before the last two cuts), both builds at the same time
// on cores of their own, four rounds with the cores swapped each round, on the machine loaded 2-5
// deep: ECS on 187-207 k events/s before against 227-244 k after (walk_share 0.0122-0.0132 against
// 0.0139-0.0157, still short of the 0.025 aimed at), ECS off 303-333 k before against 366-433 k
// after (0.0194-0.0219 against 0.0231-0.0267); BM_ReplayWalkOnly 14.2-14.9 M packets/s in the same
// runs. Stage shares with ECS on: parser 0.34, ecs 0.24, serializer 0.18, pbe 0.12, handoff 0.08,
// rules 0.03. Peak RSS at a million packets, run alone: 256.5 MiB with ECS on, as much as the 256.7
// MiB of BM_ReplayThroughParser/0 (the stream itself); the default run's peak 44-45 MB against
// 56-57 MB.
//
// With the events the serializer wrote handed to the converters 64 at a time (each stage's code
// then at hand for a run of events instead of leaving the first-level cache by the next event),
// the telemetry records built into a record kept while it is stored empty and written once
// straight into the store's text, a library load's related field set and the vendor host block
// kept while what they are made of stands, a library load taking the module cache's answers
// from its last asks, a path reading keeping its place in its process's operations cache, and the
// event-log batch's bytes kept as a cursor: callgrind as above, 42.33 M instructions, 15.0 k an
// event with ECS on (45.04 M, 16.0 k, on the same machine before these cuts), 23.64 M, 8.4 k, off
// (24.75 M). Where 42.33 M go: the serializer's thread 23.95 M (25.74 M; the converters 18.91 M,
// of them the telemetry records 11.46 M against 13.03 M and the indicators 6.74 M, 6.1 M of which
// link protobuf's descriptors once in the agent's life; the local filter 1.68 M), the delivering
// thread 14.76 M (15.52 M; parser dispatch 11.77 M against 12.53 M), the queue's thread 2.66 M
// (2.82 M); both event-log writers 3.67 M (4.07 M). Callgrind's cache model: the instruction
// fetches missing the first level 1.55 M to 1.11 M, the data references 477 k to 353 k.
// Processor time, medians of three, both builds at the same time on cores of their own, four
// rounds with the cores swapped each round, on the machine loaded 2-5 deep: ECS on 232-297 k
// events/s before against 247-294 k after (walk_share 0.0149-0.0185 against 0.0165-0.0187, still
// short of the 0.025 aimed at), ECS off 427-608 k against 443-635 k (0.0271-0.0361 against
// 0.0271-0.0377); BM_ReplayWalkOnly 14.1-15.8 M packets/s in the same runs. On the idle machine
// before these cuts, pinned to one core: ECS on 267-294 k events/s (walk_share 0.016-0.019), off
// 440-534 k (0.030). Stage shares with ECS on, the timers' own cost taken out: parser 0.34, ecs
// 0.28, serializer 0.17, pbe 0.07, rules 0.06, handoff 0.02, rest 0.04. Peak RSS at a million
// packets (59,000 processes), run alone: maxrss_MB 190.5 at the path's end before and after,
// against 262.9 MB for BM_ReplayThroughParser/0 by /usr/bin/time (the bench's own peak, 262.8 MB,
// comes in the walk floor's pass after the path).
// With the triggering event's JSON writer's cuts besides (its block 72.4 k to 58.8 k instructions,
// bench/EcsTelemetryRecordBench.cpp): 42.76-43.01 M with ECS on, 23.88-24.71 M off, over two runs
// each (the spread is how the queue cuts its passes). Side by side with the build before all of
// these cuts, four rounds on the machine loaded 1-2 deep: ECS on 240-306 k events/s before
// against 273-291 k after (walk_share 0.0157-0.0185, one round's slow walk aside, against
// 0.0177-0.0190), ECS off 397-419 k against 419-468 k.
//
// Callgrind's cache model over the default stream (2,000 processes, 14,017 events; the command
// above with --cache-sim=yes and without NORVS_BENCH_REPLAY_PROCESSES) showed where processor
// time goes beyond the instructions: 178.7 M instructions with ECS on, the instruction fetches
// missing the first level 4.88 M times (349 an event: the delivering thread 2.63 M, the
// serializer's thread 2.25 M, the queue's thread, which takes its events in batches, 5 k), the
// data references 1.53 M. The code walked per event is larger than the first-level cache and
// differs with each packet's kind, so every event fetches its handler, its writers and its
// converters again; with a simulated 64 KB cache the serializer's thread misses 0.44 M times
// instead of 2.07 M. With the parser's process events visited by the fork filter directly and
// the timestamp setter's hand-on inline, the connection table's maps swapped by their own swap,
// the event-log writers' per-event functions marked hot and their fields written by one body,
// the telemetry converter storing every kind's record through one body and laying out the lent
// path as one run, the rule evaluator leaving out stage upkeep that no rule needs and asking its
// memo in one body, the module provider holding the cache's record, and module identifiers
// compared a word at a time: 176.8 M instructions, I1 misses 4.29 M, D1 misses 1.50 M with ECS
// on; 111.9 M, 2.64 M I1 misses, off (113.6 M, 2.96 M before). Side by side with the build
// before these cuts, six rounds on the machine loaded 5-7 deep: ECS on 234-269 k events/s
// before against 240-270 k after (walk_share 0.0156-0.0174 against 0.0164-0.0181, still short of
// the 0.025 aimed at), ECS off 371-474 k against 362-514 k; BM_ReplayWalkOnly 13.6-14.9 M
// packets/s (one round's 8.9 M aside). Stage shares with ECS on: parser 0.34-0.35, ecs 0.28-0.30,
// serializer 0.17, pbe 0.06-0.08, rules 0.06, handoff 0.02, rest 0.04. The default model's 8-way
// cache moves by up to 0.36 M misses between two builds of one commit whose source paths differ
// (the sets the code falls into): with --I1=32768,64,64, which counts only the distinct code
// walked, 3.98 M misses before these cuts and 3.53 M after.
// With the first file path an operations manager is asked about held by its text (its SHA-1 made
// only when an ask by digest alone could name it), the triggering event's JSON layouts shared by
// every thread, the event-log writers placing a process in their written set once and appending
// every Event through one body, the telemetry records' process blocks, vendor heads and library
// runs kept in slots by address and their event field set and times written once into the
// stored record, the statistics counter keyed by address, the rule evaluators returning before
// their walk when every gate is known False and opening an operation gate by its one condition,
// and a process start moving its texts once: 158.0 M instructions with ECS on (176.9 M before),
// I1 misses 3.57 M (4.29 M), 2.88 M with 64 ways (3.54 M), D1 misses 1.31 M (1.50 M); with ECS
// off 103.8 M, 2.25 M I1 misses (112.5 M, 2.65 M). By thread with ECS on: delivering 70.2 M
// (75.7 M), serializer 78.6 M (90.0 M, the converters 54.4 M of it against 65.0 M), queue 9.3 M
// (11.2 M). Processor time stays at the mercy of the shared machine: side by side with the
// build before these cuts, six rounds on the machine loaded 3-4 deep, ECS on 291-356 k events/s
// before against 303-486 k after (walk_share 0.018-0.023, one round's 0.032 aside, against
// 0.019-0.028); the same two builds, each alone on an idle core, moved between 0.018 and 0.028
// from one run to the next within the hour, the walk floor 14.1-17.3 M packets/s. Peak RSS at a
// million packets (59,000 processes), run alone: maxrss_MB 196.9 at the path's end, against
// 262.8 MB for BM_ReplayThroughParser/0 by /usr/bin/time.
// With the library loads' field sets found by the recent-slot table the library entries use,
// process blocks sized once and written through a pointer, the records written into room and cut
// back, the fork filter's process visit handing on inline, a process start's made-up image identity
// kept with its path reading, a library load taking its process and cache answers from what the
// packet already found, the event-log writers keeping each string's first path entry by the
// string's id, the related values' emptiness asked inline, and a received packet's way to its
// handler inline: 151.0 M instructions with ECS on (157.5 M before, both with --LL=1048576,16,64),
// I1 misses 3.15 M (3.26 M), 2.66 M with 64 ways (2.83 M), second-level misses of a 1 MB model
// 0.40 M (0.41 M); ECS off 100.6 M. By thread with ECS on: delivering 67.3 M (70.5 M), serializer
// 74.4 M (77.5 M, the converters 50.6 M against 53.4 M), queue 9.3 M (9.5 M). Processor time
// follows the host far more than these cuts: in one quiet stretch either build alone on one core
// took 23-27 ms an iteration (walk_share 0.028-0.036, the build before these cuts as well), and
// within minutes 36-60 ms (0.015-0.024); the walk floor, a loop that stays in the first-level
// caches, moves far less than the path, whose code and data spill to the second level and beyond.
// The two builds alternated alone on one core, a run each in turn: ten rounds at load 1-2 after
// the first half of these cuts, walk_share median 0.0252 (0.0201-0.0299) against 0.0232
// (0.0196-0.0266); then with all of them, twelve rounds at load 3-4, 50.6 against 53.0 ms (0.0193
// against 0.0188, faster in six), and ten at load 1-2 on a busy host, 49.1 against 52.6 ms (0.0196
// both, faster in nine). Peak RSS at a million packets (59,000 processes), run alone: maxrss_MB
// 195.2 at the path's end.
// With each batch handed to the uploader as a view of the serializer's own bytes instead of a copy
// (this round's one change to the path): callgrind with its cache model, ECS on, the
// serializer's thread 74.4 M instructions to 73.9 M, the path's second-level data misses 404 k to
// 365 k (reads 252 k to 225 k, writes 152 k to 140 k); the total read 153.3 M because valgrind ran
// the queue's thread in 103 passes instead of 6, and each pass reads the rules host's filter
// setting through the case-blind settings tree (23 k instructions a read). Processor time did not
// show it: the two builds alternated alone on one core, fourteen rounds at load 1-2, 38.1 ms an
// iteration before and 39.1 ms after (medians; walk_share 0.0227 and 0.0236, at or over 0.025 in six
// rounds of each), the rounds themselves 21.7-45.9 ms: the host moves the path by twice as much as
// anything cut here since. Tried in the same round and left out, each for a gain that did not show
// in processor time: skipping the idle walk of ended processes while none can be idle (its 6 k
// second-level misses, a saving only while no ended record comes due), and keeping a timestamp's
// bytes for the process records that start at the log's current time (0.2 M instructions).

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ReplayBenchCorpus.h"
#include "support/AgentEventPath.h"

namespace {

constexpr std::size_t kAgentPathDrainPackets = 10000;

double agentPathProcessSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void deliverAgentPathCorpus(test_support::AgentEventPath& path,
                            const test_support::ReplayCorpus& corpus) {
    std::size_t delivered = 0;
    for (const test_support::ReplayRecord& record : corpus.records()) {
        path.deliver(record.data, record.length);
        if (++delivered % kAgentPathDrainPackets == 0) {
            path.drain();
        }
    }
    path.finish();
}

// The walk's packets per processor second, over a few passes of the same stream.
double agentPathWalkFloor(const test_support::ReplayCorpus& corpus) {
    constexpr int kPasses = 20;
    // One pass's worth of times, emptied between passes: the whole run's would be a fifth of
    // the benchmark's peak memory at a million packets.
    std::vector<std::int64_t> times;
    times.reserve(corpus.records().size());
    double seconds = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        times.clear();
        const double start = agentPathProcessSeconds();
        walkReplayCorpus(corpus, times);
        seconds += agentPathProcessSeconds() - start;
    }
    return static_cast<double>(corpus.records().size() * kPasses) / seconds;
}

void setAgentPathStageShares(benchmark::State& state, const test_support::ReplayCorpus& corpus,
                             test_support::AgentEventPathOptions options) {
    options.stageTimes = true;
    test_support::AgentEventPath path(options);
    const double processStart = agentPathProcessSeconds();
    timespec threadStart{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &threadStart);
    deliverAgentPathCorpus(path, corpus);
    timespec threadEnd{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &threadEnd);
    const double process = (agentPathProcessSeconds() - processStart) * 1e9;
    const double delivering = static_cast<double>(threadEnd.tv_sec - threadStart.tv_sec) * 1e9 +
                              static_cast<double>(threadEnd.tv_nsec - threadStart.tv_nsec);
    const test_support::AgentEventPathStageTimes times = path.counts().stageTimes;
    // Each timed call reads the clock twice, a system call each: it costs its thread two reads
    // in all, of which it reads `emptyCallNs` itself. Both are taken out, so that a stage's
    // share is what the stage costs, and every share is of the path's time without the
    // clock's; `timers` is the clock's share of the round.
    const double inside = times.emptyCallNs;
    const double twoReads = 2 * times.clockReadNs;
    const auto own = [&](std::uint64_t total, std::uint64_t calls) {
        return std::max(0.0, static_cast<double>(total) - static_cast<double>(calls) * inside);
    };
    const double pbe = own(times.pbeWriter, times.pbeWriterCalls);
    const double handoff = own(times.queueHandOff, times.queueHandOffCalls);
    const double rules = own(times.rulesHost, times.rulesHostCalls);
    const double ecs = own(times.afterWriteConverters, times.afterWriteConverterCalls);
    const auto calls = [](std::uint64_t count) { return static_cast<double>(count); };
    const double deliveringTimers =
        calls(times.pbeWriterCalls + times.queueHandOffCalls) * twoReads;
    const double serializerTimers = calls(times.afterWriteConverterCalls) * twoReads +
                                    calls(times.serializerThreadReads) * times.clockReadNs;
    const double timers =
        deliveringTimers + serializerTimers + calls(times.rulesHostCalls) * twoReads;
    const double pathTime = process - timers;
    const auto share = [&](double nanoseconds) { return nanoseconds / pathTime; };
    const double parser = delivering - pbe - handoff - deliveringTimers;
    const double serializer = static_cast<double>(times.serializerThread) - ecs - serializerTimers;
    state.counters["parser"] = share(parser);
    state.counters["pbe"] = share(pbe);
    state.counters["handoff"] = share(handoff);
    state.counters["rules"] = share(rules);
    state.counters["serializer"] = share(serializer);
    state.counters["ecs"] = share(ecs);
    state.counters["rest"] = share(pathTime - parser - pbe - handoff - rules - serializer - ecs);
    state.counters["timers"] = timers / process;
    state.counters["clock_read_ns"] = times.clockReadNs;
}

void runAgentEventPath(benchmark::State& state, bool ecs) {
    const test_support::ReplayCorpus& corpus = replayBenchCorpus();
    if (!corpus.error().empty()) {
        state.SkipWithError(corpus.error().c_str());
        return;
    }
    test_support::AgentEventPathOptions options;
    options.ecs = ecs;
    options.rules = test_support::agentEventPathRules();
    test_support::AgentEventPathCounts total;
    double seconds = 0;
    double releaseSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto path = std::make_unique<test_support::AgentEventPath>(options);
        const double start = agentPathProcessSeconds();
        state.ResumeTiming();
        deliverAgentPathCorpus(*path, corpus);
        state.PauseTiming();
        seconds += agentPathProcessSeconds() - start;
        const test_support::AgentEventPathCounts counts = path->counts();
        total.packets += counts.packets;
        total.events += counts.events;
        total.batches += counts.batches;
        total.indicatorRecords += counts.indicatorRecords;
        total.telemetryRecords += counts.telemetryRecords;
        total.ruleActionRecords += counts.ruleActionRecords;
        total.pbeBytes += counts.pbeBytes;
        const double releaseStart = agentPathProcessSeconds();
        path.reset();
        releaseSeconds += agentPathProcessSeconds() - releaseStart;
        state.ResumeTiming();
    }
    const auto events = static_cast<double>(total.events);
    state.counters["events/s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(total.packets), benchmark::Counter::kIsRate);
    state.counters["walk_share"] = events / seconds / agentPathWalkFloor(corpus);
    state.counters["records/event"] =
        static_cast<double>(total.indicatorRecords + total.telemetryRecords +
                            total.ruleActionRecords) /
        events;
    state.counters["batches/event"] = static_cast<double>(total.batches) / events;
    // The event-log writer keeps its one batch for the agent's life: its size at each run's end.
    state.counters["pbe_MB"] = benchmark::Counter(static_cast<double>(total.pbeBytes) / 1048576.0,
                                                  benchmark::Counter::kAvgIterations);
    // The path's release after its run, untimed: the daemon's components let go.
    state.counters["release_ms"] =
        benchmark::Counter(releaseSeconds * 1e3, benchmark::Counter::kAvgIterations);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["maxrss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_AgentEventPath(benchmark::State& state) {
    runAgentEventPath(state, state.range(0) != 0);
}
BENCHMARK(BM_AgentEventPath)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("ecs")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// One round with the stage timers on; its own time is not the path's.
void BM_AgentEventPathStageShares(benchmark::State& state) {
    const test_support::ReplayCorpus& corpus = replayBenchCorpus();
    if (!corpus.error().empty()) {
        state.SkipWithError(corpus.error().c_str());
        return;
    }
    test_support::AgentEventPathOptions options;
    options.ecs = state.range(0) != 0;
    options.rules = test_support::agentEventPathRules();
    for (auto _ : state) {
        setAgentPathStageShares(state, corpus, options);
    }
}
BENCHMARK(BM_AgentEventPathStageShares)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("ecs")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
