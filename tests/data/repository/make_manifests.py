#!/usr/bin/python3
"""Writes the repository-manifest fixtures from the document's published shape, with the
python json module as the encoder: a manifest header, a decision tree ("root" /
"decision_tree" with "revision", "defaults" and nested "switch" / "cases" / "else" nodes),
resource sections holding "application", "collection" or "document" objects, and the
"support_policies" list. Run it from this folder; the outputs are committed."""

import json

TREE = {
    "manifest": {"version": 3},
    "root": {
        "decision_tree": {
            "revision": 41,
            "defaults": {"os.bits": "64", "channel": 2, "ratio": 0.5, "beta": False,
                         "deal": None, "ignored": [1]},
            "switch": {
                "var": "os.type",
                "cases": [
                    {"eq": "MacOS", "file": [{"reference": "mac_app", "severity": 2}]},
                    {"starts_with": "mac",
                     "file": [{"reference": "mac_app", "severity": 2},
                              {"reference": "mac_app", "severity": 1}],
                     "switch": {
                         "var": "os.bits",
                         "cases": [{"eq": "64", "file": [{"reference": "bits64"}]}],
                         "else": {"file": [{"reference": "bits_other"}]},
                     }},
                    {"eq": "linux", "file": [{"reference": "linux_app"}]},
                ],
                "else": {"file": [{"reference": "fallback", "severity": 5}]},
            },
        }
    },
}

# A case without an operator always matches, so the else is never taken.
NO_OPERATOR = {
    "root": {"decision_tree": {"switch": {
        "var": "anything",
        "cases": [{"file": [{"reference": "z_any"}]},
                  {"eq": "x", "file": [{"reference": "a_x"}]}],
        "else": {"file": [{"reference": "else"}]},
    }}}
}

RECORDS = {
    "manifest": {"version": 1},
    "app": {"application": {
        "id": "app-id", "path": "/pkg/app.pkg", "display_name": "App",
        "description": "The app", "version": "7.1.2", "version_id": 5, "date": 100,
        "release_date": 200, "dev_stage": 4294967298, "size": 1234, "hash": "h1",
        "hash_sha256": "h256", "language": ["en", 7, "de"], "format": 4294967305,
        "eula": "eula_section", "terms_of_use": "document_only", "changelog": "changes",
        "legacy": 1, "update": {"base": [{"from": 1, "to": 5}, 7], "level": 1},
        "dependencies": {
            "os": [{"type": 1, "family": 2, "name": "macOS", "edition": 3,
                    "version_from": 10, "bits": 64}, "not an object"],
            "platform": [1, "x", 3],
            "package": [{"name": "base"}],
            "eula": {},
            "terms_of_use": {"package": {"name": "tou"}},
        },
        "tags": ["a", 1, "b"],
        "token": {"id": "t", "deal_id": "d"},
    }},
    "mistyped": {"application": {
        "version_id": "5", "date": 5.0, "size": True, "language": "en",
        "eula": {"collection": {"id": "inline"}}, "update": {}, "tags": {"a": "b"},
        "format": 9223372036854775808,
    }},
    "empty_app": {"application": {}},
    "coll": {"collection": {"id": "c-id", "path": "/c", "format": 2, "hash": "ch",
                            "tags": ["x"], "display_name": "not read"}},
    "both": {"application": {"id": "from-app"}, "collection": {"id": "from-collection"}},
    "app_is_text": {"application": "text", "collection": {"id": "coll-fallback"}},
    "eula_section": {"collection": {"id": "eula-id", "path": "/eula", "format": 1,
                                    "hash": "eh", "version_id": 3}},
    "document_only": {"document": {"path": "/doc"}},
    "changes": {"document": {"path": "/changes", "type": 1, "format": 2,
                             "display_name": {"en": "A", "de": 5},
                             "package": {"name": "p", "version_id_to": 9},
                             "effective_date": "2024-01-01"}},
    "root": {"decision_tree": {"switch": {
        "var": "os.type",
        "cases": [{"eq": "macos", "file": [{"reference": "app", "severity": 3},
                                           {"reference": "app", "severity": 7},
                                           {"reference": "coll"},
                                           {"reference": "missing", "severity": 2},
                                           {"reference": "document_only"}]}],
    }}},
}

POLICIES = {
    "support_policies": [
        {"major_version": 7, "minor_version": 1,
         "norv_support": {"policy_category_id": 1, "policy_category_revision_id": 2,
                          "full_support_start_date": "2020-01-01",
                          "eligible_for_extended_support": True},
         "os_support": [{"family_id": 4294967297, "bitness": 64,
                         "versions": {"end": {"version_id": 12}}}, "x"]},
        {"major_version": 7, "minor_version": 1, "norv_support": {"policy_category_id": 99}},
        {"minor_version": 2},
        {"major_version": 7, "norv_support": [1],
         "os_support": [{"versions": {"start": {"version_id": 10}, "end": {"version_id": 11}}}]},
        {"major_version": 9, "minor_version": 0,
         "norv_support": {"eligible_for_extended_support": "true"}},
        "not a policy",
    ]
}

for name, document in (("tree.json", TREE), ("no_operator.json", NO_OPERATOR),
                       ("records.json", RECORDS), ("policies.json", POLICIES)):
    with open(name, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=1)
        out.write("\n")
