#!/usr/bin/env python3
"""The verdict of scripts/run-server-data.sh: does the database hold what the event logs hold?

    server_data_check.py SOCKET DATABASE PBEVENTS_DIR WORK_DIR ALARMS_JSONL LOG.pbd...

Decodes the logs with classes that protoc generates from PBEVENTS_DIR/pbEvents.proto (into
WORK_DIR) and reads the rows with the mariadb client, never from anything the replay printed.
Logs of the same bytes count once: the replay writes a batch once.

- `events`: one row per stored event record, by operation code and second. Which record kind
  (and operation of that kind) the server stores under which code is this check's own table
  below; the kinds it does not store are listed beside it, and a kind in neither list fails
  the check, so that a new kind is decided, not ignored.
- `processes`: one row per process, by pid, start second and the parent's pid (when the log
  defines the parent too); a process that several batches define is one row.
- `alarms`: one row per rule alarm, by rule, pid and start second of its process (the server
  keeps one alarm of a rule per process unless the rule allows more). ALARMS_JSONL holds what
  the console's reads returned for each stored alarm (the replay's read-back): each must give
  the rule id, and the process path and command line that the log carries for the alarm's
  process, in the full read, the connect service's read and the exclusion template, and the
  alarm must be in the reporting batch.

Prints the differences and one verdict line; exits 0 only when all agree.
"""

import collections
import datetime
import hashlib
import json
import os
import subprocess
import sys

# The server's operation codes by name, for the messages.
CODE_NAMES = {
    1: "CreateProcess", 2: "ProcessTerminate", 3: "ProcessDCStart", 4: "ProcessDCEnd",
    5: "ProcessZombie", 6: "ProcessPosixExec", 14: "CodeInjection", 15: "OpenProcess",
    20: "FileIoSetInfo", 21: "FileIoDelete", 22: "FileIoRename", 23: "FileIoControl",
    24: "FileIoRead", 25: "FileIoWrite", 26: "FileIoCreateNewFile", 27: "FileIoCreate",
    28: "FileIoDeleteOnClose", 29: "FileIoOpenTruncated", 30: "TcpIpSend", 31: "TcpIpReceive",
    32: "TcpIpConnect", 33: "TcpIpDisconnect", 34: "TcpIpRetransmit", 35: "TcpIpAccept",
    36: "TcpIpReconnect", 37: "TcpIpFail", 38: "TcpIpCopy", 40: "RegOpenKey", 41: "RegCreateKey",
    42: "RegDeleteKey", 43: "RegSetValue", 44: "RegDeleteValue", 48: "HttpRequest",
    49: "RegRenameKey", 50: "ModuleDrop", 51: "ImageUnload", 52: "ImageLoad", 53: "ImageDCStart",
    54: "DnsRequest", 55: "UserLogin", 56: "UserLogout", 57: "UserActivated", 58: "UserDisabled",
    59: "UserCreated", 60: "UserRemoved", 61: "UserAddedToGroup", 62: "UserRemovedFromGroup",
    63: "Script", 64: "WmiPersistence", 65: "WmiExecution", 66: "WmiQuery", 67: "FileIoOpen",
    68: "FileIoCreateNamedPipe", 69: "TcpIpProtocolIdentified", 70: "DriverLoad",
    71: "DriverUnload", 72: "SetFileAttribute", 73: "SystemApiCall", 74: "Behavioral",
    76: "ServiceInstalled", 77: "ServiceStarted", 81: "ScheduledTaskCreated",
    85: "VirtualDiskMounted", 86: "BitsJobAddFile", 87: "VolumeShadowCopyDelete",
    88: "UserRemoteLogin", 89: "UserRemoteLogout", 90: "UsbDeviceConnected",
    91: "UsbDeviceDisconnected", 201: "ProcessCreated", 203: "ProcessDCCreated",
}

# The agent's operation of a record, as it writes it, to the server's code.
PROCESS_OPS = {1: 1, 2: 2, 3: 3, 4: 4, 5: 201, 6: 203, 39: 5, 40: 6}
FILE_OPS = {69: 20, 70: 21, 72: 28, 71: 22, 75: 23, 67: 24, 68: 25, 64: 27, 255: 26, 73: 29,
            1: 67, 2: 68}
TCP_OPS = {10: 30, 11: 31, 12: 32, 13: 33, 14: 34, 15: 35, 16: 36, 17: 37, 18: 38}
REGISTRY_OPS = {32: 41, 33: 40, 34: 42, 36: 43, 37: 44, 38: 49}


def by_op(table, field="opcode"):
    return lambda record: table.get(getattr(record, field))


def fixed(code):
    return lambda record: code


def login_logout(login_code, logout_code):
    return lambda record: login_code if record.type == 1 else logout_code


# User records carry their own time rather than the running one; the remote logon holds a
# logon record.
OWN_TIME = {
    "userLogonRecord": lambda record: record.timestamp,
    "userRemoteLogonRecord": lambda record: record.userLogonRecord.timestamp,
    "userManagementRecord": lambda record: record.timestamp,
    "userInGroupManagementRecord": lambda record: record.timestamp,
}


def process_start(record):
    """A start (and a start seen at the agent's own start) is stored twice: as the creating
    process's event and as the created process's own."""
    code = PROCESS_OPS.get(record.opcode)
    return [code, {1: 201, 3: 203}[code]] if code in (1, 3) else code


# Record kind (the member of pbEvents.Event) -> the code its event is stored under (a list when
# it is stored under several), or None for an operation the server has no code for.
STORED = {
    "startProcessRecord": process_start,
    "terminateProcess": by_op(PROCESS_OPS),
    "processInjectionRecord": fixed(14),
    "remoteThread_Deprecated": fixed(14),
    "openProcessRecord": fixed(15),
    "fileIoCreate": by_op(FILE_OPS),
    "fileIoInfo": by_op(FILE_OPS),
    "fileIoReadWrite": by_op(FILE_OPS),
    "fileRename": fixed(22),
    "registry": by_op(REGISTRY_OPS),
    "tcpV4": by_op(TCP_OPS),
    "tcpV6": by_op(TCP_OPS),
    "tcpIpProtocolIdentifiedV4": fixed(69),
    "tcpIpProtocolIdentifiedV6": fixed(69),
    "httpV4": fixed(48),
    "httpV6": fixed(48),
    "dllLoad": by_op({1: 52, 2: 51, 3: 53}, "type"),
    "moduleDrop": fixed(50),
    "dnsRecord": fixed(54),
    "userLogonRecord": login_logout(55, 56),
    "userRemoteLogonRecord": lambda record: 88 if record.userLogonRecord.type == 1 else 89,
    "userManagementRecord": by_op({3: 57, 4: 58, 7: 59, 8: 60}, "type"),
    "userInGroupManagementRecord": lambda record: 61 if record.type == 5 else 62,
    "amsiTriggerRecord": fixed(63),
    "wmiPersistenceRecord": fixed(64),
    "wmiExecutionRecord": fixed(65),
    "wmiQueryRecord": fixed(66),
    "driverRecord": by_op({0: 70, 1: 71}, "type"),
    "fileAttributeRecord": fixed(72),
    "systemApiCallRecord": fixed(73),
    "behavioralEventRecord": fixed(74),
    "winServicesActivityRecord": by_op({0: 76, 1: 77}, "activityType"),
    "winScheduledTaskRecord": by_op({0: 81}, "type"),
    "winVirtualDiskMountedRecord": fixed(85),
    "bitsJobAddFileRecord": fixed(86),
    "volumeShadowCopyDeleteRecord": fixed(87),
    "usbMountRecord": by_op({0: 90, 1: 91}, "eventType"),
}

# Kinds that set the context of the records after them, describe modules, processes or the
# machine, or are alarms and rule actions: none is an `events` row of its own.
NOT_STORED = {
    "timestamp", "processId", "process", "alarmUuid", "metadata", "machineData", "nimbra",
    "originUrl", "monitor", "outboundTraffic", "firewallDetectionAlarm", "blockedAddressAlarm",
    "exploitDetectedAlarm", "cryptoBlockerDetectionAlarm", "malwareAlarmRecord",
    "ruleActivatedAlarmRecord", "scriptExecutedRecord", "isolationByRuleRecord",
    "markAsCompromisedRecord", "blockProcessExecutableRecord", "dropEventRecord",
    "ruleHitCountRecord", "killProcessRecord", "storeEventRecord", "shutdownRecord",
    "rebootRecord", "hideCommandLineRecord", "submitToSandvexRecord", "logOutRecord",
    "reportIncidentRecord", "blockModuleRecord", "ruleMarkedSuspiciousModuleRecord",
    "blockProcessSuspiciousModulesEventRecord", "exclusionFalseNegativeRecord",
    "diagnosticRecord", "markAsResolvedRecord", "ruleMatchedSequenceStepRecord",
    "actionTakenRecord", "ruleMatchedThresholdRecord", "riskScoreIncreasedRecord",
}

FILETIME_EPOCH_TICKS = 116444736000000000


def stored_second(micros):
    """The second a time of `micros` microseconds is stored under: the writer's data files
    carry it rounded to the millisecond (ties to even), and the tables keep the whole second
    of that, so a time in the last half millisecond of a second counts in the next one."""
    millis, rest = divmod(micros, 1000)
    if rest > 500 or (rest == 500 and millis % 2):
        millis += 1
    return millis // 1000


def seconds_of(timestamp_record):
    """The second of a SetTimestampRecord, as the reader takes it and the writer stores it;
    None when it has none."""
    if timestamp_record.HasField("timestamp"):
        return stored_second(timestamp_record.timestamp.seconds * 1_000_000 +
                             timestamp_record.timestamp.nanos // 1000)
    if not timestamp_record.HasField("value"):
        return None
    if timestamp_record.isnormal:
        return timestamp_record.value
    return stored_second((timestamp_record.value - FILETIME_EPOCH_TICKS) // 10)


def utc_text(second):
    return datetime.datetime.fromtimestamp(second, datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M:%S UTC")


def generate_classes(pbevents_dir, work):
    os.makedirs(work, exist_ok=True)
    root = os.path.dirname(os.path.abspath(pbevents_dir))
    subprocess.run(["protoc", f"-I{root}", f"--python_out={work}",
                    os.path.join(os.path.abspath(pbevents_dir), "pbEvents.proto")], check=True)
    sys.path.insert(0, work)
    from pbEvents import pbEvents_pb2  # noqa: E402 (generated just now)
    return pbEvents_pb2


def path_text(log, path_id):
    """The remainder of a path id of the log (its text below the known folder), as the reader
    joins it; None for an id the log does not define."""
    first = log.minPathId if log.HasField("minPathId") else 64
    parts = []
    current = path_id
    while current >= first:
        if current - first >= len(log.pathEntries):
            return None
        entry = log.pathEntries[current - first]
        if not 0 < entry.stringId <= len(log.strings):
            return None
        parts.append(log.strings[entry.stringId - 1])
        if entry.parentId >= current and entry.parentId >= first:
            return None
        current = entry.parentId
    return "".join(reversed(parts))


def string_text(log, string_id):
    return log.strings[string_id - 1] if 0 < string_id <= len(log.strings) else ""


def expectations(log, defined):
    """(events Counter by (code, second), process Counter by (pid, second, parent pid), the
    kinds the check has no entry for, the rule alarms as dicts of rule, pid, start second,
    path remainder, command line and whether the rule allows several per process)."""
    events = collections.Counter()
    unknown = collections.Counter()
    now = 0
    process_records = []
    # The process the records after a SetProcessIdRecord belong to, by pid (and unique
    # identifier when the log names processes so); `defined` holds the processes of earlier
    # batches as well, which a later batch may name without defining them again.
    current = None
    alarms = []
    by_identifier = log.useProcessUniqueIdentifier
    for record in log.events:
        kind = record.WhichOneof("eventType")
        if kind == "timestamp":
            now = seconds_of(record.timestamp)
            continue
        if kind == "processId":
            current = (record.processId.pid,
                       record.processId.processUniqueIdentifier if by_identifier else None)
            continue
        if kind == "process":
            start = None
            if record.process.HasField("startedAt"):
                start = seconds_of(record.process.startedAt)
            process_records.append((record.process, start if start else now))
            key = (record.process.pid,
                   record.process.processUniqueIdentifier if by_identifier else None)
            defined[key] = {"pid": record.process.pid, "start": start if start else now,
                            "path": path_text(log, record.process.pathId),
                            "commandLine": string_text(log, record.process.cmdLineId)}
            continue
        if kind == "ruleActivatedAlarmRecord":
            body = record.ruleActivatedAlarmRecord
            process = defined.get(current, {"pid": None, "start": None, "path": None,
                                            "commandLine": ""})
            alarms.append(dict(process, rule=body.ruleId,
                               several=body.allowMultipleAlarmsPerProcess))
            continue
        if kind in NOT_STORED:
            continue
        if kind not in STORED:
            unknown[kind] += 1
            continue
        body = getattr(record, kind)
        codes = STORED[kind](body)
        if codes is None:
            continue
        repeats = body.count if kind == "fileIoReadWrite" and body.HasField("count") else 1
        second = now
        if kind in OWN_TIME:
            second = seconds_of(OWN_TIME[kind](body)) or 0
        for code in codes if isinstance(codes, list) else [codes]:
            events[(code, second)] += repeats
    pids = {(process.pid, start) for process, start in process_records}
    processes = collections.Counter()
    for process, start in process_records:
        parent = None
        if process.HasField("parentId") and process.HasField("parentStartTime"):
            key = (process.parentId, seconds_of(process.parentStartTime))
            if key in pids:
                parent = process.parentId
        processes[(process.pid, start, parent)] += 1
    return events, processes, unknown, alarms


def stored_rows(socket, database):
    def query(text):
        output = subprocess.run(
            ["mariadb", "--no-defaults", f"--socket={socket}", "--user=root", "--batch",
             "--skip-column-names", database, "-e", "SET time_zone = '+00:00'; " + text],
            check=True, capture_output=True, text=True).stdout
        return [line.split("\t") for line in output.splitlines()]

    def number(text):
        return None if text == "NULL" else int(float(text))

    events = collections.Counter(
        (int(code), number(second))
        for code, second in query("SELECT opcode, UNIX_TIMESTAMP(timestamp) FROM events"))
    processes = collections.Counter(
        (int(pid), number(second), number(parent))
        for pid, second, parent in query(
            "SELECT p.pid, UNIX_TIMESTAMP(p.startTime), q.pid FROM processes p "
            "LEFT JOIN processes q ON q.processId = p.parentId"))
    alarms = [
        {"id": int(alarm_id), "rule": int(rule), "pid": number(pid), "start": number(second)}
        for alarm_id, rule, pid, second in query(
            "SELECT a.alarmId, a.ruleId, p.pid, UNIX_TIMESTAMP(p.startTime) FROM alarms a "
            "LEFT JOIN processes p ON p.processId = a.process ORDER BY a.alarmId")]
    rules = {int(rule) for (rule,) in query("SELECT ruleId FROM rules")}
    return events, processes, alarms, rules


def alarm_key(alarm):
    return (alarm["rule"], alarm["pid"], alarm["start"])


def describe_alarm(key):
    rule, pid, start = key
    started = utc_text(start) if start is not None else "no start time"
    return f"rule {rule} on pid {pid} started {started}"


def alarm_problems(expected, stored, read_back, known_rules):
    """What differs between the logs' rule alarms, the alarms rows and their reads, and
    notes on the alarms that the writer leaves out by design: those of a rule the database
    does not hold."""
    wanted = collections.Counter()
    carried = {}
    notes = []
    for alarm in expected:
        if alarm["rule"] not in known_rules:
            notes.append(f"not stored, as the writer keeps no alarm of a rule the database "
                         f"does not hold: {describe_alarm(alarm_key(alarm))}")
            continue
        key = alarm_key(alarm)
        carried.setdefault(key, alarm)
        if alarm["several"]:
            wanted[key] += 1
        else:
            wanted[key] = 1
    rows = collections.Counter(alarm_key(alarm) for alarm in stored)
    lines = differences(wanted, rows, describe_alarm, "alarms")
    reads = {read["id"]: read for read in read_back}
    for alarm in stored:
        want = carried.get(alarm_key(alarm))
        if want is None:
            continue
        name = f"alarm {alarm['id']} ({describe_alarm(alarm_key(alarm))})"
        read = reads.get(alarm["id"])
        if read is None:
            lines.append(f"{name}: not read back")
            continue
        if read["ruleId"] != want["rule"]:
            lines.append(f"{name}: its read gives rule {read['ruleId']}, the log {want['rule']}")
        # The server keeps a path's directories lower-cased, and the connect service shows
        # the whole path so.
        path = want["path"] or ""
        for source, value in (("the full read", read["processPath"]),
                              ("the reporting batch", read["reportedProcessPath"])):
            if not path or not value.lower().endswith(path.lower()):
                lines.append(f"{name}: {source} gives the process path {value!r}, the log "
                             f"{path!r}")
        if not read["connectFound"] or not read["connectProcessPath"].lower().endswith(
                path.lower()):
            lines.append(f"{name}: the connect service gives the process path "
                         f"{read['connectProcessPath']!r}, the log {path!r}")
        if not read["reported"]:
            lines.append(f"{name}: not in the reporting batch")
        if read["commandLine"] != want["commandLine"]:
            lines.append(f"{name}: its read gives the command line {read['commandLine']!r}, "
                         f"the log {want['commandLine']!r}")
        if want["commandLine"] and want["commandLine"] not in read["exclusionCommandLines"]:
            lines.append(f"{name}: its exclusion template has the command lines "
                         f"{read['exclusionCommandLines']!r}, not the log's")
    return lines, notes


def differences(expected, stored, describe, table):
    lines = []
    for key in sorted(set(expected) | set(stored), key=lambda k: tuple(-1 if v is None else v
                                                                        for v in k)):
        want, have = expected[key], stored[key]
        if want > have:
            lines.append(f"missing from {table}: {want - have} row(s) of {describe(key)} "
                         f"(the log has {want}, the table {have})")
        elif have > want:
            lines.append(f"not in the log but in {table}: {have - want} row(s) of "
                         f"{describe(key)} (the log has {want}, the table {have})")
    return lines


def describe_event(key):
    code, second = key
    name = CODE_NAMES.get(code, "unknown code")
    return f"opcode {code} ({name}) at {utc_text(second) if second is not None else 'no time'}"


def describe_process(key):
    pid, second, parent = key
    started = utc_text(second) if second is not None else "no start time"
    return f"pid {pid} started {started}, parent {parent if parent is not None else 'none'}"


def main(argv):
    if len(argv) < 7:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    socket, database, pbevents_dir, work, alarms_path = argv[1:6]
    pb = generate_classes(pbevents_dir, work)
    expected_events = collections.Counter()
    expected_processes = collections.Counter()
    unknown = collections.Counter()
    expected_alarms = []
    defined = {}
    seen = set()
    for log_path in argv[6:]:
        with open(log_path, "rb") as file:
            data = file.read()
        digest = hashlib.sha256(data).hexdigest()
        if digest in seen:
            continue
        seen.add(digest)
        log = pb.EventLog()
        log.ParseFromString(data)
        events, processes, kinds, alarms = expectations(log, defined)
        expected_events += events
        unknown += kinds
        expected_alarms += alarms
        # A process that several batches define is stored once.
        for key, count in processes.items():
            expected_processes[key] = max(expected_processes[key], count)
    stored_events, stored_processes, stored_alarms, known_rules = stored_rows(socket, database)
    try:
        with open(alarms_path) as file:
            read_back = [json.loads(line) for line in file if line.strip()]
    except FileNotFoundError:
        read_back = []
    problems = [f"the check has no entry for the record kind {kind} ({count} records)"
                for kind, count in sorted(unknown.items())]
    problems += differences(expected_events, stored_events, describe_event, "events")
    problems += differences(expected_processes, stored_processes, describe_process, "processes")
    alarm_differences, notes = alarm_problems(expected_alarms, stored_alarms, read_back,
                                              known_rules)
    problems += alarm_differences
    for line in notes + problems:
        print(line)
    events = sum(expected_events.values())
    processes = sum(expected_processes.values())
    if problems:
        print(f"verdict: the database differs from the log ({len(problems)} differences; the "
              f"log has {events} stored events, {processes} processes and "
              f"{len(stored_alarms)} alarms rows)")
        return 1
    print(f"verdict: the database holds what the log holds: {events} events rows in "
          f"{len(set(code for code, _ in expected_events))} operation codes, {processes} "
          f"processes rows and {len(stored_alarms)} alarms rows, each read back as the log "
          f"has it")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
