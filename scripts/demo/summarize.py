#!/usr/bin/python3
"""What the demo's stand-ins saw, read from their own records (never from the agent's output).

  summarize.py endpoint RECORD             the connector-daemon stand-in's record
  summarize.py server REQUESTS PROTO_DIR   the server stand-in's requests.jsonl
  summarize.py stopped RECORD              after the agent ended

Each prints the summary lines of scripts/run.sh; with --json first, the same facts as one
JSON object instead. Event batches are decoded with
`protoc --decode=pbEvents.EventLog` from PROTO_DIR/pbEvents.proto. The exit status is 1 when
a fact the run needs is missing (no login, no batch, integration left enabled).
"""
import codecs
import json
import os
import subprocess
import sys
import zlib

# Record kinds by the family the summary counts them in; the rest count only in the total.
FAMILIES = {
    "Process": {"process", "terminateProcess", "startProcessRecord"},
    "File": {"fileIoCreate", "fileIoInfo", "fileIoReadWrite", "fileRename",
             "fileAttributeRecord"},
    "TcpIp": {"tcpV4", "tcpV6", "outboundTraffic", "tcpIpProtocolIdentifiedV4",
              "tcpIpProtocolIdentifiedV6"},
}


def read_lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def endpoint_facts(record):
    lines = read_lines(record)
    incoming = [line for line in lines if line.get("dir") == "in"]
    requests = [line for line in incoming if line.get("case", "").endswith("_request")]
    logins = [line.get("fields", {}).get("version", "") for line in requests
              if line["case"] == "hv_agent_login_request"]
    statuses = [bool(line.get("fields", {}).get("enabled", False)) for line in requests
                if line["case"] == "report_hv_agent_status_request"]
    replies = {line.get("case") for line in incoming}
    others = [line for line in requests
              if line["case"] not in ("hv_agent_login_request", "report_hv_agent_status_request")]
    return {
        "login": logins[0] if logins else None,
        "enabled": True in statuses,
        "last_status": statuses[-1] if statuses else None,
        "uuid_acknowledged": "halvik_uuid_response" in replies,
        "batch_acknowledged": "report_event_ack" in replies,
        "more_requests": len(others),
        "errors": [line["error"] for line in lines if "error" in line],
    }


def body_bytes(request):
    body = request.get("body", "").encode("latin-1")
    encoding = [value for name, value in request.get("headers", [])
                if name.lower() == "content-encoding"]
    if encoding and encoding[0] in ("deflate", "gzip"):
        body = zlib.decompress(body, 47 if encoding[0] == "gzip" else 15)
    return body


def decode(body, proto_dir):
    """The events of one serialised EventLog as (record kind, {member: value} of the
    record's own scalar members), and the log's string table (index 0 the empty text)."""
    text = subprocess.run(
        ["protoc", "--decode=pbEvents.EventLog", "-I", proto_dir,
         os.path.join(proto_dir, "pbEvents.proto")],
        input=body, capture_output=True, check=True).stdout.decode("utf-8", "replace")
    events = []
    strings = [""]
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if line.startswith("strings: "):
            quoted = line[len("strings: "):].strip('"')
            strings.append(codecs.escape_decode(quoted.encode())[0].decode("utf-8", "replace"))
        if line == "events {" and index + 1 < len(lines):
            kind = lines[index + 1].strip().split(" ")[0]
            members = {}
            for inner in lines[index + 2:]:
                if not inner.startswith("    ") or inner.startswith("     "):
                    break
                name, _, value = inner.strip().partition(": ")
                if value:
                    members[name] = value.strip('"')
            events.append((kind, members))
    return events, strings


def server_facts(requests_path, proto_dir):
    requests = read_lines(requests_path)
    batches = [r for r in requests if r["method"] == "PUT" and r["target"].startswith("/EVENTS")]
    counts = {"events": 0, "Process": 0, "File": 0, "TcpIp": 0, "Alarms": 0}
    alarms = []
    for batch in batches:
        events, strings = decode(body_bytes(batch), proto_dir)
        for kind, members in events:
            if kind == "ruleActivatedAlarmRecord":
                name = int(members.get("nameId", 0))
                alarms.append({"ruleId": int(members.get("ruleId", 0)),
                               "name": strings[name] if name < len(strings) else None})
            counts["events"] += 1
            for family, members in FAMILIES.items():
                if kind in members:
                    counts[family] += 1
            if "alarm" in kind.lower():
                counts["Alarms"] += 1
    telemetry = [r for r in requests if r["target"].startswith("/TELEMETRY/")]
    return {"batches": len(batches), "counts": counts, "telemetry": len(telemetry),
            "rule_alarms": alarms,
            "status_requests": sum(r["target"].startswith("/CONTROL/STATUS/") for r in requests)}


def main(arguments):
    as_json = arguments[:1] == ["--json"]
    if as_json:
        arguments = arguments[1:]
    what = arguments[0]
    if what == "endpoint":
        facts = endpoint_facts(arguments[1])
        text = ["endpoint product saw: login %s, integration %s, uuid %s, %d more requests" % (
            facts["login"] or "(none)", "enabled" if facts["enabled"] else "never enabled",
            "sent" if facts["uuid_acknowledged"] else "not acknowledged",
            facts["more_requests"])]
        ok = facts["login"] is not None and facts["enabled"] and facts["uuid_acknowledged"]
    elif what == "server":
        facts = server_facts(arguments[1], arguments[2])
        counts = facts["counts"]
        text = ["server received %d event batch(es): %d events (Process %d, File %d, TcpIp %d, "
                "Alarms %d)" % (facts["batches"], counts["events"], counts["Process"],
                                counts["File"], counts["TcpIp"], counts["Alarms"]),
                "telemetry documents: %d" % facts["telemetry"]]
        ok = facts["batches"] > 0
    elif what == "stopped":
        facts = endpoint_facts(arguments[1])
        text = ["endpoint product saw integration %s" % (
            "disabled" if facts["last_status"] is False else "left enabled")]
        ok = facts["last_status"] is False
    else:
        raise SystemExit("unknown summary %r" % what)
    print(json.dumps(facts, sort_keys=True) if as_json else "\n".join(text))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
