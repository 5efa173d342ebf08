// The generated descriptors against the field table in tests/data/pbEvents/schema.txt, which was
// written from the format's own tables. Every number, type, label, oneof, default, deprecation
// and reserved number is stored format: a slip here makes old batches unreadable.

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pbEvents/pbEvents.pb.h"
#include "support/TestPaths.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Message name (without the package) -> its lines in the table's format, fields in declaration
// order, then "reserved ..." and "enum ..." lines.
using Schema = std::map<std::string, std::vector<std::string>>;

// Builds the same shape that describe() builds, so the two can be compared with plain vector
// equality. Runs of whitespace shrink to one space: "1   a  uint32" becomes "1 a uint32", which
// lets the table be laid out in columns. A path that doesn't open records a failure and returns an
// empty schema.
Schema loadTable(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    Schema schema;
    std::string current;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        // A blank line fails the extraction, so first[0] is looked at only when there is a word.
        // '#' starts a comment only at the beginning of a line.
        if (!(words >> first) || first[0] == '#') {
            continue;
        }
        if (first == "message") {
            words >> current;
            // Indexing alone creates the entry, so a message with no fields still counts as being
            // in the table.
            schema[current];
            continue;
        }
        std::string normalised = first;
        for (std::string word; words >> word;) {
            normalised += ' ' + word;
        }
        schema[current].push_back(normalised);
    }
    return schema;
}

// Strips the package only at the very start, and nested types keep their outer name:
// "pbEvents.DnsRecord.IpDnsReply" becomes "DnsRecord.IpDnsReply". Names from other packages stay
// whole.
std::string shortName(const std::string& fullName) {
    const std::string package = "pbEvents.";
    return fullName.rfind(package, 0) == 0 ? fullName.substr(package.size()) : fullName;
}

// The accessor has to match cpp_type(), because protobuf aborts on a mismatch. Bytes fields come
// through the string case too.
std::string defaultText(const FieldDescriptor& field) {
    switch (field.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return std::to_string(field.default_value_int32());
        case FieldDescriptor::CPPTYPE_INT64:
            return std::to_string(field.default_value_int64());
        case FieldDescriptor::CPPTYPE_UINT32:
            return std::to_string(field.default_value_uint32());
        case FieldDescriptor::CPPTYPE_UINT64:
            return std::to_string(field.default_value_uint64());
        case FieldDescriptor::CPPTYPE_BOOL:
            return field.default_value_bool() ? "true" : "false";
        case FieldDescriptor::CPPTYPE_STRING:
            return field.default_value_string();
        case FieldDescriptor::CPPTYPE_ENUM:
            return field.default_value_enum()->name();
        default:
            return "?";
    }
}

// Word order here is part of the table's format, as lines are compared as text. An optional,
// deprecated uint32 `a` with number 1 and default 5 gives "1 a uint32 optional default=5
// deprecated".
std::string fieldLine(const FieldDescriptor& field) {
    std::string line = std::to_string(field.number()) + ' ' + field.name() + ' ';
    // TypeName() would say just "message" or "enum", hiding a change from one message type to
    // another.
    if (field.message_type() != nullptr) {
        line += shortName(field.message_type()->full_name());
    } else if (field.enum_type() != nullptr) {
        line += shortName(field.enum_type()->full_name());
    } else {
        line += FieldDescriptor::TypeName(field.type());
    }
    line += field.is_required() ? " required" : field.is_repeated() ? " repeated" : " optional";
    if (const auto* oneof = field.real_containing_oneof()) {
        line += " oneof=" + oneof->name();
    }
    // True only for a default written in the schema, so an explicit default of 0 differs from
    // having none.
    if (field.has_default_value()) {
        line += " default=" + defaultText(field);
    }
    if (field.options().deprecated()) {
        line += " deprecated";
    }
    if (field.is_packed()) {
        line += " packed";
    }
    return line;
}

// Each nested type gets an entry of its own under its qualified name, not lines inside its
// parent's entry.
void describe(const Descriptor& message, Schema& schema) {
    auto& lines = schema[shortName(message.full_name())];
    for (int i = 0; i < message.field_count(); ++i) {
        lines.push_back(fieldLine(*message.field(i)));
    }
    // The ordered set makes the line independent of how the ranges were declared: "7, 3 to 5"
    // gives "reserved 3 4 5 7". The end of a range is exclusive here, so "3 to 5" arrives as start
    // 3, end 6.
    std::set<int> reserved;
    for (int i = 0; i < message.reserved_range_count(); ++i) {
        for (int n = message.reserved_range(i)->start; n < message.reserved_range(i)->end; ++n) {
            reserved.insert(n);
        }
    }
    if (!reserved.empty()) {
        std::string line = "reserved";
        for (const int n : reserved) {
            line += ' ' + std::to_string(n);
        }
        lines.push_back(line);
    }
    for (int i = 0; i < message.reserved_name_count(); ++i) {
        lines.push_back("reserved_name " + message.reserved_name(i));
    }
    for (int i = 0; i < message.enum_type_count(); ++i) {
        const auto& type = *message.enum_type(i);
        std::string line = "enum " + type.name();
        for (int v = 0; v < type.value_count(); ++v) {
            line += ' ' + type.value(v)->name() + '=' + std::to_string(type.value(v)->number());
        }
        lines.push_back(line);
    }
    // A bare marker without numbers: it is enough to make a message with extensions differ from a
    // table entry that has no such line.
    if (message.extension_range_count() > 0 || message.extension_count() > 0) {
        lines.push_back("extensions");
    }
    for (int i = 0; i < message.nested_type_count(); ++i) {
        describe(*message.nested_type(i), schema);
    }
}

// "- line" for what only the table has, "+ line" for what only the schema has.
std::string difference(const std::vector<std::string>& table,
                       const std::vector<std::string>& schema) {
    const std::set<std::string> inTable(table.begin(), table.end());
    const std::set<std::string> inSchema(schema.begin(), schema.end());
    std::string text;
    for (const auto& line : table) {
        if (inSchema.count(line) == 0) {
            text += "\n  - " + line;
        }
    }
    for (const auto& line : schema) {
        if (inTable.count(line) == 0) {
            text += "\n  + " + line;
        }
    }
    // Called only for vectors that differ, so when neither side has a line of its own, the
    // arrangement of the lines is what differs.
    return text.empty() ? "\n  fields out of declaration order" : text;
}

TEST(PbEventsSchema, FileIsProto2PackagePbEventsImportingTimestamp) {
    const FileDescriptor& file = *pbEvents::EventLog::descriptor()->file();
    EXPECT_EQ(file.name(), NORVS_PBEVENTS_PROTO);
    EXPECT_EQ(file.syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file.package(), "pbEvents");
    ASSERT_EQ(file.dependency_count(), 1);
    EXPECT_EQ(file.dependency(0)->name(), "google/protobuf/timestamp.proto");
    // describe() walks messages only, so enums, extensions and services at file level would never
    // reach the table comparison.
    EXPECT_EQ(file.enum_type_count(), 0);
    EXPECT_EQ(file.extension_count(), 0);
    EXPECT_EQ(file.service_count(), 0);
}

TEST(PbEventsSchema, EveryMessageMatchesTheFieldTable) {
    const Schema expected = loadTable(test_support::dataPath("pbEvents/schema.txt"));
    ASSERT_FALSE(expected.empty());

    const FileDescriptor& file = *pbEvents::EventLog::descriptor()->file();
    Schema actual;
    for (int i = 0; i < file.message_type_count(); ++i) {
        describe(*file.message_type(i), actual);
    }

    // This pass finds missing and differing messages, the next one finds extra ones. The failures
    // are not fatal, so one run reports them all.
    for (const auto& [name, lines] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) {
            ADD_FAILURE() << "message " << name << " is missing from the schema";
            continue;
        }
        if (found->second != lines) {
            ADD_FAILURE() << "message " << name << difference(lines, found->second);
        }
    }
    for (const auto& [name, lines] : actual) {
        EXPECT_TRUE(expected.count(name) == 1) << "message " << name << " is not in the table";
    }
}

}  // namespace
