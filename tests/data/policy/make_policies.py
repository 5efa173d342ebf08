#!/usr/bin/python3
"""Console policy documents for the policy tests, written from the policy's two encodings.

Prints one JSON object: "cases" maps a case name to an "agent" value; "full_plain" and
"full_wrapped" are one complete policy in both encodings; "full_listing" is that policy's
expected listing under the prefix "P" as [name, value] pairs (passwords left out).
"""
import base64
import json
import sys


def wrap(value):
    """The raw policy's form of a plain value: scalars in {"ce_value"}, lists keyed."""
    if isinstance(value, dict):
        return {k: wrap(v) for k, v in value.items()}
    if isinstance(value, list):
        keys = ["k%d" % i for i in range(len(value))]
        out = {"ce_array_order": ",".join(keys)}
        for k, v in zip(keys, value):
            out[k] = wrap(v)
        return out
    return {"ce_value": value}


CA_DER = base64.b64encode(bytes(range(40))).decode()

FULL = {
    "connection": {"IpAddressOrHostname": "edr.example.test", "Port": 8443},
    "cloud": {"certificate": {"password": "s3cret", "blob": base64.b64encode(b"p12").decode()}},
    "ca": [{"caData": CA_DER, "caName": "root.pem"}, {"caData": CA_DER}],
    "performance": {"send_events_to_server_interval": 30},
    "additional_hashes": {"calculate_md5": 1},
    "logging": {"trace_log_verbosity": -3},
    "proxy_configuration": {
        "type": 2,
        "global": {"connection": {"host": "gp", "port": 3128},
                   "credentials": {"name": "gu", "password": "gpw"},
                   "direct_connection_fallback": 0, "enabled": 1},
        "replication": {"enabled": 0},
        "norv_services": {"credentials": {"name": "nu"}},
    },
    "filters": "{\"rules\": []}",
    "evaluate_detections_on_server": 1,
    "setup": {"lock_password_public_key": "KEY"},
    "reputation_exceptions": {
        "reputation_exceptions_list": ["a", "b", "a"],
        "reputation_exceptions_linux_list": [],
        "reputation_exceptions_macOS_list": ["m"],
        "reputation_exceptions_prefixes_macOS_list": ["/opt/"],
        "reputation_trust_level_enum": 99,
        "reputation_signer_name_list": ["Signer, Inc."],
        "reputation_sign_type_enum": -1,
    },
    "dlls_processing": {"monitored_dlls_list": ["libfoo.dylib"]},
    "blocked_entities": {"hashes_setup_list": [
        {"sha1_hash": "A" * 40, "sha256_hash": "B" * 64, "block_status_enum": 1},
        {"sha1_hash": "C" * 40}]},
}


def listing(value, name, out):
    """The expected listing: names joined with ".", one pair per list element."""
    if isinstance(value, dict):
        for k, v in value.items():
            if k == "password":
                continue
            listing(v, name + "." + k, out)
    elif isinstance(value, list):
        for v in value:
            listing(v, name, out)
    else:
        out.append([name, str(value)])
    return out


def flag_listing(pairs):
    flags = {"calculate_md5", "direct_connection_fallback", "enabled",
             "evaluate_detections_on_server"}
    return [[n, ("true" if v != "0" else "false") if n.rsplit(".", 1)[1] in flags else v]
            for n, v in pairs]


def port(value):
    return {"connection": {"Port": value}}


def md5(value):
    return {"additional_hashes": {"calculate_md5": value}}


def dlls(value):
    return {"dlls_processing": {"monitored_dlls_list": value}}


def ordered(order, members):
    out = {"ce_array_order": order} if order is not None else {}
    out.update({k: {"ce_value": v} for k, v in members.items()})
    return {"dlls_processing": {"monitored_dlls_list": out}}


CASES = {
    "w_port_number": port({"ce_value": 8443}),
    "w_port_string": port({"ce_value": "8443"}),
    "w_port_string_digits_letters": port({"ce_value": " -12ab"}),
    "w_port_letters": port({"ce_value": "port"}),
    "w_port_bare": port(8443),
    "w_port_fraction": port({"ce_value": 8443.9}),
    "w_port_wide": port({"ce_value": 4294967297}),
    "w_port_wide_negative": port({"ce_value": -2147483649}),
    "w_port_beyond_64_bits": port({"ce_value": 18446744073709551615}),
    "w_port_string_wide": port({"ce_value": "4294967297"}),
    "w_port_string_beyond_64_bits": port({"ce_value": "9223372036854775808"}),
    "w_md5_two": md5({"ce_value": 2}),
    "w_md5_string_zero": md5({"ce_value": "0"}),
    "w_md5_true": md5({"ce_value": True}),
    "w_order_repeated": ordered("b,a,b", {"a": "A", "b": "B"}),
    "w_order_empty": ordered("", {"a": "A"}),
    "w_order_empty_piece": ordered("a,,b", {"a": "A", "b": "B"}),
    "w_order_unknown_key": ordered("a,c", {"a": "A"}),
    "w_order_missing": ordered(None, {"a": "A"}),
    "w_ca_mixed": {"ca": {"ce_array_order": "n,h", "n": 7, "h": {"caName": {"ce_value": "x"}}}},
    "w_connection_number": {"connection": 5},
    "w_hashes_unreadable": {"blocked_entities": {"hashes_setup_list": {"a": {}}}},
    "p_port_number": port(8443),
    "p_port_string": port("8443"),
    "p_port_wide": port(4294967297),
    "p_md5_two": md5(2),
    "p_md5_true": md5(True),
    "p_dlls_empty": dlls([]),
    "p_dlls_mixed": dlls(["a", 1]),
    "p_ca_mixed": {"ca": [1, {"caName": "x"}]},
    "agent_array": [1, 2],
    "agent_string": "agent",
}

json.dump({
    "cases": CASES,
    "full_plain": FULL,
    "full_wrapped": wrap(FULL),
    "full_listing": flag_listing(listing(FULL, "P", [])),
}, sys.stdout)
