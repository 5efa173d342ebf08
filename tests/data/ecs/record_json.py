"""The python protobuf runtime's JSON printer as the outside reference for our records' JSON.

Usage: record_json.py MODULE MESSAGE RECORD_FILE OUR_JSON_FILE
Parses the serialised record with the python classes that protoc made from the schema files,
prints it with json_format.MessageToJson's default options, and compares that, as JSON values,
with the text our code printed. Prints "equal", or both values when they differ.
"""
import importlib
import json
import sys

from google.protobuf import json_format


def main():
    module, message, record_file, ours_file = sys.argv[1:5]
    record = getattr(importlib.import_module(module), message)()
    with open(record_file, "rb") as f:
        record.ParseFromString(f.read())
    theirs = json.loads(json_format.MessageToJson(record))
    with open(ours_file, encoding="utf-8") as f:
        ours = json.loads(f.read())
    if ours == theirs:
        print("equal")
    else:
        print("ours:   " + json.dumps(ours, sort_keys=True))
        print("theirs: " + json.dumps(theirs, sort_keys=True))


if __name__ == "__main__":
    main()
