"""An outside check of a triggering event's `data`.

Usage: triggering_event_data.py SCHEMA RECORD_FILE BLOCK_FILE
RECORD_FILE holds the whole telemetry record of the event (TelemetryEventLog bytes), BLOCK_FILE
the triggering-event block (TriggeringEvent bytes). Checks that `data` holds exactly one key,
"event", whose value is a string; that the JSON text in it passes SCHEMA; and that it equals,
as JSON values, json_format's default print of the record stripped here by the same list.
The record's creation time is taken from the text, since the two were built at different
moments. Prints "valid", or what failed.
"""
import json
import sys

import jsonschema
from google.protobuf import json_format

from ecs.norv.v1 import telemetry_event_log_pb2, triggering_event_pb2


def main():
    schema_file, record_file, block_file = sys.argv[1:4]
    record = telemetry_event_log_pb2.TelemetryEventLog()
    with open(record_file, "rb") as f:
        record.ParseFromString(f.read())
    block = triggering_event_pb2.TriggeringEvent()
    with open(block_file, "rb") as f:
        block.ParseFromString(f.read())

    fields = block.data.fields
    if list(fields.keys()) != ["event"] or fields["event"].WhichOneof("kind") != "string_value":
        print("data is not one string under \"event\": " + json_format.MessageToJson(block.data))
        return
    inner = json.loads(fields["event"].string_value)
    with open(schema_file, encoding="utf-8") as f:
        schema = json.load(f)
    try:
        jsonschema.validate(inner, schema)
    except jsonschema.ValidationError as error:
        print("schema: " + error.message)
        return

    for name in ("timestamp", "ecs", "agent", "host", "related"):
        record.ClearField(name)
    if record.HasField("norv"):
        record.norv.ClearField("host")
        if record.norv.HasField("process"):
            for name in ("ancestors", "children", "loaded_libraries"):
                record.norv.process.ClearField(name)
    record.event.created.FromJsonString(inner["event"]["created"])
    theirs = json.loads(json_format.MessageToJson(record))
    if inner == theirs:
        print("valid")
    else:
        print("ours:   " + json.dumps(inner, sort_keys=True))
        print("theirs: " + json.dumps(theirs, sort_keys=True))


if __name__ == "__main__":
    main()
