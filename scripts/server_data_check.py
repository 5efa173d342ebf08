#!/usr/bin/env python3
"""The verdict of scripts/run-server-data.sh: does the database hold what the event log holds?

    server_data_check.py LOG.pbd SOCKET DATABASE PBEVENTS_DIR WORK_DIR

Decodes the log with classes that protoc generates from PBEVENTS_DIR/pbEvents.proto (into
WORK_DIR) and reads the rows with the mariadb client, never from anything the replay printed:

- `events`: one row per stored event record, by operation code and second. Which record kind
  (and operation of that kind) the server stores under which code is this check's own table
  below; the kinds it does not store are listed beside it, and a kind in neither list fails
  the check, so that a new kind is decided, not ignored.
- `processes`: one row per process record, by pid, start second and the parent's pid (when
  the log defines the parent too).

Prints the differences and one verdict line; exits 0 only when both agree.
"""

import collections
import datetime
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


def seconds_of(timestamp_record):
    """The second of a SetTimestampRecord, as the reader takes it; None when it has none."""
    if timestamp_record.HasField("timestamp"):
        return timestamp_record.timestamp.seconds
    if not timestamp_record.HasField("value"):
        return None
    if timestamp_record.isnormal:
        return timestamp_record.value
    return (timestamp_record.value - FILETIME_EPOCH_TICKS) // 10_000_000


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


def expectations(log):
    """(events Counter by (code, second), process Counter by (pid, second, parent pid), the
    kinds the check has no entry for)."""
    events = collections.Counter()
    unknown = collections.Counter()
    now = 0
    process_records = []
    for record in log.events:
        kind = record.WhichOneof("eventType")
        if kind == "timestamp":
            now = seconds_of(record.timestamp)
            continue
        if kind == "process":
            start = None
            if record.process.HasField("startedAt"):
                start = seconds_of(record.process.startedAt)
            process_records.append((record.process, start if start else now))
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
    return events, processes, unknown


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
    return events, processes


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
    if len(argv) != 6:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    log_path, socket, database, pbevents_dir, work = argv[1:]
    pb = generate_classes(pbevents_dir, work)
    log = pb.EventLog()
    with open(log_path, "rb") as file:
        log.ParseFromString(file.read())

    expected_events, expected_processes, unknown = expectations(log)
    stored_events, stored_processes = stored_rows(socket, database)
    problems = [f"the check has no entry for the record kind {kind} ({count} records)"
                for kind, count in sorted(unknown.items())]
    problems += differences(expected_events, stored_events, describe_event, "events")
    problems += differences(expected_processes, stored_processes, describe_process, "processes")
    for line in problems:
        print(line)
    events = sum(expected_events.values())
    processes = sum(expected_processes.values())
    if problems:
        print(f"verdict: the database differs from the log ({len(problems)} differences; the "
              f"log has {events} stored events and {processes} processes)")
        return 1
    print(f"verdict: the database holds what the log holds: {events} events rows in "
          f"{len(set(code for code, _ in expected_events))} operation codes and {processes} "
          f"processes rows")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
