// Every member of the envelope, driven through the generated envelope by reflection: each
// daemon's member type is reached only through the envelope's own generated operations (create,
// nested parse, cached size, serialise, merge, delete), which is all the agent does with the
// members it only carries.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/IpcTestSupport.h"
#include "ipc/Message.pb.h"
#include "support/TestPaths.h"

namespace {

using google::protobuf::FieldDescriptor;

// The envelope has one block of numbers per daemon; twelve types ride under two numbers each
// (3007 and 3008, and the connector daemon's eleven vulnerability and patch types).
constexpr int kEnvelopeMemberCount = 416;
constexpr int kEnvelopeMemberTypeCount = 404;

struct TableMember {
    int number = 0;
    std::string name;
    std::string type;
};

// The envelope's member lines of the schema table, which the schema test holds to what protoc
// reads from Message.proto.
std::vector<TableMember> envelopeMembersOfTable() {
    std::ifstream in(test_support::dataPath("ipc/schema.txt"));
    EXPECT_TRUE(in);
    std::vector<TableMember> members;
    bool inEnvelope = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first)) {
            continue;
        }
        if (first == "message" || first == "file") {
            std::string name;
            words >> name;
            inEnvelope = first == "message" && name == ".Kelda.Message";
            continue;
        }
        TableMember member;
        std::string label;
        std::string oneof;
        if (inEnvelope &&
            std::istringstream(line) >> member.number >> member.name >> member.type >> label >>
                oneof &&
            oneof == "oneof=message_oneof") {
            members.push_back(member);
        }
    }
    return members;
}

TEST(IpcEnvelopeMembers, TheTableAndTheClassHoldEveryMemberAsAMessage) {
    const auto table = envelopeMembersOfTable();
    EXPECT_EQ(table.size(), static_cast<std::size_t>(kEnvelopeMemberCount));
    std::set<std::string> tableTypes;
    for (const auto& member : table) {
        EXPECT_EQ(member.type.rfind('.', 0), 0U) << member.number << " is not message-typed";
        tableTypes.insert(member.type);
    }
    EXPECT_EQ(tableTypes.size(), static_cast<std::size_t>(kEnvelopeMemberTypeCount));

    const auto* oneof = Kelda::Message::descriptor()->FindOneofByName("message_oneof");
    ASSERT_NE(oneof, nullptr);
    ASSERT_EQ(oneof->field_count(), kEnvelopeMemberCount);
    std::set<const google::protobuf::Descriptor*> types;
    for (int i = 0; i < oneof->field_count(); ++i) {
        const auto* field = oneof->field(i);
        EXPECT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE) << field->name();
        types.insert(field->message_type());
    }
    EXPECT_EQ(types.size(), static_cast<std::size_t>(kEnvelopeMemberTypeCount));
}

// Gives a member's first field a value that is written: not the default, so a member that
// loses it on the way shows.
void fillFirstField(google::protobuf::Message& member) {
    const auto* type = member.GetDescriptor();
    if (type->field_count() == 0) {
        return;
    }
    const auto* field = type->field(0);
    const auto* reflection = member.GetReflection();
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            repeated ? reflection->AddInt32(&member, field, -3)
                     : reflection->SetInt32(&member, field, -3);
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            repeated ? reflection->AddInt64(&member, field, -4)
                     : reflection->SetInt64(&member, field, -4);
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            repeated ? reflection->AddUInt32(&member, field, 5)
                     : reflection->SetUInt32(&member, field, 5);
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            repeated ? reflection->AddUInt64(&member, field, 1ULL << 40)
                     : reflection->SetUInt64(&member, field, 1ULL << 40);
            break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            repeated ? reflection->AddDouble(&member, field, 0.5)
                     : reflection->SetDouble(&member, field, 0.5);
            break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            repeated ? reflection->AddFloat(&member, field, 0.25F)
                     : reflection->SetFloat(&member, field, 0.25F);
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            repeated ? reflection->AddBool(&member, field, true)
                     : reflection->SetBool(&member, field, true);
            break;
        case FieldDescriptor::CPPTYPE_ENUM:
            // Open enums keep any number, declared or not.
            repeated ? reflection->AddEnumValue(&member, field, 7)
                     : reflection->SetEnumValue(&member, field, 7);
            break;
        case FieldDescriptor::CPPTYPE_STRING:
            repeated ? reflection->AddString(&member, field, "k\xc3\xa9")
                     : reflection->SetString(&member, field, "k\xc3\xa9");
            break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
            // A present sub-message is written even when empty.
            repeated ? static_cast<void>(reflection->AddMessage(&member, field))
                     : static_cast<void>(reflection->MutableMessage(&member, field));
            break;
    }
}

// Field number N, length-delimited, as the first bytes of an envelope that holds only member N.
std::string memberTag(int number) {
    std::string tag;
    for (auto value = static_cast<std::uint32_t>(number) * 8 + 2;; value >>= 7) {
        if (value < 0x80) {
            tag.push_back(static_cast<char>(value));
            return tag;
        }
        tag.push_back(static_cast<char>((value & 0x7f) | 0x80));
    }
}

TEST(IpcEnvelopeMembers, EveryMemberSurvivesSerialiseParseAndCopy) {
    const auto* oneof = Kelda::Message::descriptor()->FindOneofByName("message_oneof");
    ASSERT_NE(oneof, nullptr);
    const auto* reflection = Kelda::Message::GetReflection();
    int filled = 0;
    for (int i = 0; i < oneof->field_count(); ++i) {
        const auto* field = oneof->field(i);
        SCOPED_TRACE(std::to_string(field->number()) + " " + field->name());

        Kelda::Message sent;
        sent.set_token(0xC000000000000009ULL);
        auto* member = reflection->MutableMessage(&sent, field);
        fillFirstField(*member);
        const std::string memberBytes = member->SerializeAsString();
        filled += memberBytes.empty() ? 0 : 1;
        EXPECT_EQ(member->GetDescriptor()->field_count() == 0, memberBytes.empty());
        ASSERT_EQ(static_cast<int>(sent.message_oneof_case()), field->number());

        const std::string bytes = sent.SerializeAsString();
        const std::string expectedTail =
            memberTag(field->number()) + static_cast<char>(memberBytes.size()) + memberBytes;
        ASSERT_LT(memberBytes.size(), 0x80U);
        EXPECT_EQ(ipc_test::toHex(
                      bytes.substr(bytes.size() - std::min(bytes.size(), expectedTail.size()))),
                  ipc_test::toHex(expectedTail));

        Kelda::Message received;
        ASSERT_TRUE(received.ParseFromString(bytes));
        EXPECT_EQ(static_cast<int>(received.message_oneof_case()), field->number());
        EXPECT_EQ(reflection->GetMessage(received, field).SerializeAsString(), memberBytes);
        EXPECT_EQ(received.SerializeAsString(), bytes);

        const Kelda::Message copied(received);
        Kelda::Message assigned;
        assigned.mutable_close_notification()->set_reason(1);  // replaced by the copy
        assigned.CopyFrom(copied);
        Kelda::Message merged;
        merged.mutable_basic_error();  // replaced by the source's member
        merged.MergeFrom(received);
        merged.MergeFrom(received);  // the same member again merges into the first
        for (const Kelda::Message* envelope :
             {&copied, static_cast<const Kelda::Message*>(&assigned)}) {
            EXPECT_EQ(static_cast<int>(envelope->message_oneof_case()), field->number());
            EXPECT_EQ(envelope->SerializeAsString(), bytes);
        }
        EXPECT_EQ(static_cast<int>(merged.message_oneof_case()), field->number());
        EXPECT_EQ(merged.token(), sent.token());
        // A repeated first field holds its value twice after two merges; any other once.
        const auto* memberType = field->message_type();
        const bool repeatedFirst =
            memberType->field_count() > 0 && memberType->field(0)->is_repeated();
        if (!repeatedFirst) {
            EXPECT_EQ(merged.SerializeAsString(), bytes);
        }

        received.clear_message_oneof();
        EXPECT_EQ(received.message_oneof_case(), Kelda::Message::MESSAGE_ONEOF_NOT_SET);
    }
    // The types without fields are the rest; this keeps a fill that silently did nothing from
    // passing.
    EXPECT_EQ(filled, kEnvelopeMemberCount - 49);
}

}  // namespace
