#pragma once
// The JSON text of a message as protobuf's MessageToJsonString writes it with its default
// options (no spaces, JSON field names, 64-bit integers quoted, timestamps in RFC 3339), for
// the triggering event of an indicator, whose record carries a telemetry record as that text.
//
// MessageToJsonString serialises the message and reads the bytes back through a type resolver
// and an object writer: four fifths of the triggering-event block, 80 us for the 1.5 kB text
// of a file-write record (BM_EcsTriggeringEventBlock/0). This writer reads the serialised
// message field by field with the descriptors alone (walking it by reflection, the block took
// 13 to 18 us on the shared machine, the reflection most of it). It writes only what it can write
// byte for byte as protobuf does (checked against MessageToJsonString by the tests): messages,
// repeated fields, strings of ASCII, integers, booleans, finite floating-point numbers and
// timestamps within RFC 3339's years. For anything else (maps, bytes, enumerations, other
// well-known types, non-ASCII or unknown fields, fields out of their numbers' order) it answers
// false and the caller asks protobuf.
//
// Any number of threads may write at once: the layouts of the generated classes' types are
// shared by all of them, made the first time any thread meets a type or a field.

#include <string>

namespace google::protobuf {
class Message;
}

namespace ecs_management::adapters {

// Appends the text to `out`; false, with `out` in an unspecified state, when the message holds
// something the writer leaves to protobuf.
bool writeEcsJsonText(const google::protobuf::Message& message, std::string& out);

}  // namespace ecs_management::adapters
