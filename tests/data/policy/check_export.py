#!/usr/bin/python3
"""Decodes a configuration export (base64 on standard input) and checks its form.

Usage: check_export.py [applied-policy.json]. Prints one JSON object: "crlf" (every line
break is CR LF), "unindented" (no line starts with a blank), "document" (the decoded JSON),
"agent_text" (the exported "agent" as json.dumps writes it with sorted keys, when there is one)
and, with an applied merged policy given, "mismatches": each member of the exported "agent"
(but "ca") that differs from what the export of that policy must hold, each member converted
as the settings keep it (some numbers come back as texts), or that should not be there.
"""
import base64
import json
import sys

text = base64.b64decode(sys.stdin.read().strip(), validate=True).decode("utf-8")
lines = text.split("\r\n")
out = {
    "crlf": "\n" not in text.replace("\r\n", ""),
    "unindented": all(not line.startswith((" ", "\t")) for line in lines),
    "document": json.loads(text),
}

agent_out = out["document"]["configuration"]["data"].get("agent")
if agent_out is not None:
    out["agent_text"] = json.dumps(agent_out, sort_keys=True)

if len(sys.argv) > 1:
    with open(sys.argv[1]) as f:
        agent = json.load(f)["agent"]
    proxy = agent["proxy_configuration"]["global"]
    reputation = agent["reputation_exceptions"]
    expected = {
        "connection": {"IpAddressOrHostname": agent["connection"]["IpAddressOrHostname"],
                       "Port": str(agent["connection"]["Port"])},
        "cloud": {"certificate": {"blob": "base64:" + agent["cloud"]["certificate"]["blob"],
                                  "password": agent["cloud"]["certificate"]["password"]}},
        # Type 9 was stored as "Unknown", which reads back as 0.
        "proxy_configuration": {
            "type": 0,
            "global": {"enabled": bool(proxy["enabled"]),
                       "connection": proxy["connection"],
                       "credentials": proxy["credentials"],
                       "direct_connection_fallback": bool(proxy["direct_connection_fallback"])}},
        "performance": {"send_events_to_server_interval":
                        str(agent["performance"]["send_events_to_server_interval"])},
        "additional_hashes": {"calculate_sha2_256": 1,
                              "calculate_md5": agent["additional_hashes"]["calculate_md5"]},
        "logging": {"trace_log_verbosity": str(agent["logging"]["trace_log_verbosity"])},
        "filters": agent["filters"],
        "evaluate_detections_on_server": "true",
        # An empty list is kept as an empty text, which reads back as one empty element.
        "reputation_exceptions": {
            "reputation_exceptions_list": reputation["reputation_exceptions_list"],
            "reputation_exceptions_linux_list": [""],
            "reputation_trust_level_enum": reputation["reputation_trust_level_enum"]},
        "dlls_processing": agent["dlls_processing"],
    }
    exported = out["document"]["configuration"]["data"]["agent"]
    out["mismatches"] = [
        "%s: %r, expected %r" % (k, exported.get(k), expected.get(k))
        for k in sorted(set(expected) | set(exported) - {"ca"})
        if exported.get(k) != expected.get(k)]
json.dump(out, sys.stdout)
