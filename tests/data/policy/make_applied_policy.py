#!/usr/bin/python3
"""A merged console policy document for the application tests.

Usage: make_applied_policy.py <certificate.der>. Prints the document (the configuration
engine's plain encoding, with "agent" and "Settings") on one line. The certificate authorities
carry the given DER certificate under a file name, an empty name and a name that tries to
leave the policy folder, and one entry without data.
"""
import base64
import json
import sys

with open(sys.argv[1], "rb") as f:
    der = base64.b64encode(f.read()).decode()

document = {
    "agent": {
        "connection": {"IpAddressOrHostname": "edr.example.test", "Port": 8443},
        "cloud": {"certificate": {"password": "s3cret", "blob": "UEsZMTI="}},
        "ca": [{"caData": der, "caName": "x.pem"}, {"caData": der, "caName": ""},
               {"caName": "nodata"}],
        "performance": {"send_events_to_server_interval": 30},
        "additional_hashes": {"calculate_md5": 1},
        "logging": {"trace_log_verbosity": 2},
        "proxy_configuration": {
            "type": 9,
            "global": {"connection": {"host": "gp", "port": 3128},
                       "credentials": {"name": "gu", "password": "gpw"},
                       "direct_connection_fallback": 0, "enabled": 1},
            "norv_services": {"credentials": {"name": "nu"}, "enabled": 0},
        },
        "filters": "rule=1",
        "evaluate_detections_on_server": 1,
        "reputation_exceptions": {
            "reputation_exceptions_list": ["a", "b"],
            "reputation_exceptions_linux_list": [],
            "reputation_trust_level_enum": 4294967297,
        },
        "dlls_processing": {"monitored_dlls_list": ["libfoo.dylib"]},
        "blocked_entities": {"hashes_setup_list": [
            {"sha1_hash": "A" * 40, "block_status_enum": 1}, {"sha256_hash": "B" * 64}]},
    },
    "Settings": {"Updater": {"AutoUpdates": {"Enabled": 1,
                                             "Groups": {"HVAgent": {"MaximumVersion": "3.1"}}}}},
}
json.dump(document, sys.stdout)
