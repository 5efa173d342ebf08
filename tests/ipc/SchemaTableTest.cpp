// The IPC message files against tests/data/ipc/schema.txt, written from the message tables of
// the IPC's description. Field numbers, types, labels, enum values and declaration order are
// the peers' wire contract; protoc's own descriptors of our files are the reading checked, and
// the library's generated pool must hold the very same files.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/Protoc.h"
#include "support/TestPaths.h"

namespace {

using google::protobuf::DescriptorProto;
using google::protobuf::EnumDescriptorProto;
using google::protobuf::FieldDescriptor;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;

struct SchemaTable {
    std::vector<std::string> files;  // in table order
    std::map<std::string, std::vector<std::string>> lines;
};

SchemaTable loadSchemaTable() {
    const std::string path = test_support::dataPath("ipc/schema.txt");
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    SchemaTable table;
    std::string file;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first[0] == '#') {
            continue;
        }
        std::string normalised = first;
        for (std::string word; words >> word;) {
            normalised += ' ' + word;
        }
        if (first == "file") {
            std::istringstream(normalised) >> first >> file;
            table.files.push_back(file);
        }
        table.lines[file].push_back(normalised);
    }
    return table;
}

std::string enumLine(const std::string& name, const EnumDescriptorProto& type) {
    std::string line = "enum " + name;
    for (const auto& value : type.value()) {
        line += ' ' + value.name() + '=' + std::to_string(value.number());
        if (value.has_options()) {
            line += "(options)";
        }
    }
    if (type.has_options()) {
        line += " options";
    }
    if (type.reserved_range_size() > 0 || type.reserved_name_size() > 0) {
        line += " reserved";
    }
    return line;
}

std::string fieldLine(const DescriptorProto& message, const FieldDescriptorProto& field) {
    std::string line = std::to_string(field.number()) + ' ' + field.name() + ' ';
    line += field.has_type_name()
                ? field.type_name()
                : FieldDescriptor::TypeName(static_cast<FieldDescriptor::Type>(field.type()));
    line += field.label() == FieldDescriptorProto::LABEL_REPEATED   ? " repeated"
            : field.label() == FieldDescriptorProto::LABEL_REQUIRED ? " required"
                                                                    : " singular";
    if (field.has_oneof_index() && !field.proto3_optional()) {
        line += " oneof=" + message.oneof_decl(field.oneof_index()).name();
    }
    if (field.proto3_optional()) {
        line += " proto3_optional";
    }
    if (field.has_default_value()) {
        line += " default=" + field.default_value();
    }
    if (field.has_options()) {
        line += " options";
    }
    if (field.has_extendee()) {
        line += " extends=" + field.extendee();
    }
    return line;
}

void describeMessage(const std::string& scope, const DescriptorProto& message,
                     std::vector<std::string>& lines) {
    const std::string name = scope + '.' + message.name();
    lines.push_back("message " + name + (message.has_options() ? " options" : ""));
    for (const auto& field : message.field()) {
        lines.push_back(fieldLine(message, field));
    }
    if (message.reserved_range_size() > 0) {
        std::string line = "reserved";
        for (const auto& range : message.reserved_range()) {
            line += ' ' + std::to_string(range.start());
            if (range.end() - range.start() > 1) {
                line += '-' + std::to_string(range.end() - 1);
            }
        }
        lines.push_back(line);
    }
    if (message.reserved_name_size() > 0) {
        std::string line = "reserved_name";
        for (const auto& reservedName : message.reserved_name()) {
            line += ' ' + reservedName;
        }
        lines.push_back(line);
    }
    for (const auto& type : message.enum_type()) {
        lines.push_back(enumLine(type.name(), type));
    }
    if (message.extension_range_size() > 0 || message.extension_size() > 0) {
        lines.push_back("extensions");
    }
    for (const auto& nested : message.nested_type()) {
        describeMessage(name, nested, lines);
    }
}

std::vector<std::string> describeFile(const FileDescriptorProto& file) {
    std::vector<std::string> lines;
    std::string line =
        "file " + file.name() + ' ' + (file.syntax().empty() ? "proto2" : file.syntax());
    if (file.has_package()) {
        line += " package=" + file.package();
    }
    if (file.has_options()) {
        line += " options";
    }
    lines.push_back(line);
    for (int i = 0; i < file.dependency_size(); ++i) {
        const bool isPublic =
            std::count(file.public_dependency().begin(), file.public_dependency().end(), i) > 0;
        lines.push_back(std::string(isPublic ? "import public " : "import ") + file.dependency(i));
    }
    const std::string scope = file.has_package() ? '.' + file.package() : "";
    for (const auto& type : file.enum_type()) {
        lines.push_back(enumLine(scope + '.' + type.name(), type));
    }
    for (const auto& message : file.message_type()) {
        describeMessage(scope, message, lines);
    }
    if (file.service_size() > 0 || file.extension_size() > 0) {
        lines.push_back("services or extensions");
    }
    return lines;
}

// The first line where the two differ, with both sides.
std::string firstDifference(const std::vector<std::string>& table,
                            const std::vector<std::string>& schema) {
    std::size_t at = 0;
    while (at < table.size() && at < schema.size() && table[at] == schema[at]) {
        ++at;
    }
    const auto side = [at](const std::vector<std::string>& lines) {
        return at < lines.size() ? lines[at] : std::string("(end)");
    };
    return "\n  at line " + std::to_string(at + 1) +
           " of the file's block\n  table:  " + side(table) + "\n  schema: " + side(schema);
}

FileDescriptorSet protocDescriptors(const std::vector<std::string>& files) {
    std::string names;
    for (const auto& file : files) {
        names += (names.empty() ? "" : " ") + file;
    }
    FileDescriptorSet set;
    EXPECT_TRUE(set.ParseFromString(test_support::runProtocOn(
        names, "--include_imports --descriptor_set_out=/dev/stdout", "", {"ipc"})));
    return set;
}

TEST(IpcSchema, ProtocReadsOurFilesAsTheTableSays) {
    const SchemaTable table = loadSchemaTable();
    ASSERT_FALSE(table.files.empty());
    const FileDescriptorSet set = protocDescriptors(table.files);

    std::vector<std::string> read;
    for (const auto& file : set.file()) {
        read.push_back(file.name());
        EXPECT_FALSE(file.has_options()) << file.name() << " has file options";
        const auto expected = table.lines.find(file.name());
        if (expected == table.lines.end()) {
            ADD_FAILURE() << file.name() << " is imported but not in the table";
            continue;
        }
        const auto lines = describeFile(file);
        EXPECT_TRUE(lines == expected->second)
            << file.name() << firstDifference(expected->second, lines);
    }
    std::vector<std::string> listed = table.files;
    std::sort(listed.begin(), listed.end());
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, listed);
}

// The library was generated from these very files: its pool holds the descriptors that protoc
// reads from the tree.
TEST(IpcSchema, GeneratedPoolHoldsTheFilesOfTheTree) {
    const SchemaTable table = loadSchemaTable();
    const FileDescriptorSet set = protocDescriptors(table.files);
    for (auto file : set.file()) {
        const auto* generated =
            google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file.name());
        ASSERT_NE(generated, nullptr) << file.name() << " is not linked into the IPC library";
        FileDescriptorProto built;
        generated->CopyTo(&built);
        generated->CopyJsonNameTo(&built);
        for (auto* proto : {&built, &file}) {
            proto->clear_source_code_info();
        }
        EXPECT_EQ(built.DebugString(), file.DebugString()) << file.name();
    }
}

}  // namespace
