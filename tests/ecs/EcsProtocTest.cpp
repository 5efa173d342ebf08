// protoc, working from the schema files alone, as the outside writer and reader of ECS field
// sets: what it encodes parses in our code, and it sees our fields in ascending number order
// whatever order the schema declares them in.

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ecs/v8/agent.pb.h"
#include "ecs/v8/email.pb.h"
#include "ecs/v8/file.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs/v8/host.pb.h"
#include "ecs/v8/process.pb.h"
#include "ecs/v8/rule.pb.h"
#include "ecs/v8/threat.pb.h"
#include "tests/ecs/EcsTestSupport.h"

namespace {

using google::protobuf::Message;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

struct ProtocEncoded {
    const Message& prototype;
    const char* schema;
    const char* text;
    std::function<void(const Message&)> check;
};

TEST(EcsProtoc, ProtocEncodingsParseInTheGeneratedCode) {
    const std::vector<ProtocEncoded> fixtures = {
        {ecs::v8::Host::default_instance(), "ecs/v8/host.proto",
         R"(hostname: "mac-01" ip: "10.0.0.1" ip: "10.0.0.1" ip: ""
            mac: "00-00-5E-00-53-23" os { } geo { city_name: "Oslo" } type: "")",
         [](const Message& m) {
             const auto& host = dynamic_cast<const ecs::v8::Host&>(m);
             EXPECT_EQ(host.ip_size(), 3);
             EXPECT_EQ(host.ip(2), "");
             EXPECT_TRUE(host.has_os());
             EXPECT_FALSE(host.os().has_name());
             EXPECT_TRUE(host.has_type());
             EXPECT_EQ(host.geo().city_name(), "Oslo");
         }},
        {ecs::v8::Process::default_instance(), "ecs/v8/process.proto",
         R"(end { seconds: 5 } args: "/bin/sh" args: "" pid: 0 args_count: -1
            parent { pid: 1 code_signature { valid: false } }
            user { name: "root" group { } })",
         [](const Message& m) {
             const auto& process = dynamic_cast<const ecs::v8::Process&>(m);
             EXPECT_EQ(process.end().seconds(), 5);
             EXPECT_EQ(process.args_size(), 2);
             EXPECT_TRUE(process.has_pid());
             EXPECT_EQ(process.args_count(), -1);
             EXPECT_TRUE(process.parent().code_signature().has_valid());
             EXPECT_TRUE(process.user().has_group());
             EXPECT_FALSE(process.has_start());
         }},
        {ecs::v8::Threat::default_instance(), "ecs/v8/threat.proto",
         R"(enrichments { indicator { port: -1 as { number: 64500 } } matched { } }
            enrichments { } framework: ""
            software { platforms: "macOS" platforms: "macOS" type: "tool" }
            technique { name: "T" subtechnique { id: "T.001" } subtechnique { } })",
         [](const Message& m) {
             const auto& threat = dynamic_cast<const ecs::v8::Threat&>(m);
             ASSERT_EQ(threat.enrichments_size(), 2);
             EXPECT_EQ(threat.enrichments(0).indicator().port(), -1);
             EXPECT_EQ(threat.enrichments(0).indicator().as().number(), 64500);
             EXPECT_TRUE(threat.enrichments(0).has_matched());
             EXPECT_TRUE(threat.has_framework());
             EXPECT_EQ(threat.software().platforms_size(), 2);
             EXPECT_EQ(threat.technique().subtechnique_size(), 2);
         }},
        {ecs::v8::Email::default_instance(), "ecs/v8/email.proto",
         R"(to { address: "a@example.org" } from { } to { }
            attachments { file { size: 0 hash { md5: "00" } } }
            delivery_timestamp { })",
         [](const Message& m) {
             const auto& email = dynamic_cast<const ecs::v8::Email&>(m);
             EXPECT_EQ(email.to_size(), 2);
             EXPECT_FALSE(email.to(1).has_address());
             EXPECT_EQ(email.from_size(), 1);
             EXPECT_TRUE(email.attachments(0).file().has_size());
             EXPECT_EQ(email.attachments(0).file().hash().md5(), "00");
             EXPECT_TRUE(email.has_delivery_timestamp());
         }},
    };
    for (const auto& fixture : fixtures) {
        const std::string type = fixture.prototype.GetDescriptor()->full_name();
        SCOPED_TRACE(type);
        const std::string bytes =
            ecs_test::runProtocOnEcs(fixture.schema, "--encode=" + type, fixture.text);
        std::unique_ptr<Message> parsed(fixture.prototype.New());
        ASSERT_TRUE(parsed->ParseFromString(bytes));
        fixture.check(*parsed);
        // The same text read by the runtime's own text parser gives the same message.
        std::unique_ptr<Message> fromText(fixture.prototype.New());
        ASSERT_TRUE(TextFormat::ParseFromString(fixture.text, fromText.get()));
        EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *fromText));
        EXPECT_EQ(parsed->SerializeAsString(), bytes);
    }
}

// The field numbers at the top level of protoc's raw decoding, in the order it met them.
std::vector<int> topLevelNumbers(const std::string& rawText) {
    std::vector<int> numbers;
    std::istringstream lines(rawText);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ' && line[0] != '}') {
            numbers.push_back(std::stoi(line));
        }
    }
    return numbers;
}

struct DeclaredOrderCase {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
    std::vector<int> numbers;
};

TEST(EcsProtoc, RawDecodingSeesAscendingNumbersWhateverTheDeclarationOrder) {
    const std::vector<DeclaredOrderCase> cases = {
        {"Agent",
         [] {
             auto agent = std::make_unique<ecs::v8::Agent>();
             agent->mutable_build()->set_original("b");
             agent->set_ephemeral_id("e");
             agent->set_name("n");
             agent->set_type("t");
             agent->set_version("v");
             agent->set_id("i");
             return agent;
         },
         {1, 2, 3, 4, 5, 6}},
        {"Rule, version before category",
         [] {
             auto rule = std::make_unique<ecs::v8::Rule>();
             rule->set_version("2");
             rule->set_uuid("u");
             rule->add_author("a");
             rule->add_author("b");
             rule->set_category("c");
             return rule;
         },
         {1, 3, 3, 9, 10}},
        {"Process, end declared fourth",
         [] {
             auto process = std::make_unique<ecs::v8::Process>();
             process->mutable_end()->set_seconds(1);
             process->mutable_user()->set_name("u");
             process->mutable_start()->set_seconds(0);
             process->add_args("a");
             process->mutable_hash();
             return process;
         },
         {1, 8, 34, 37, 38}},
        {"Hash",
         [] {
             auto hash = std::make_unique<ecs::v8::Hash>();
             hash->set_md5("m");
             hash->set_sha1("s");
             hash->set_sha256("t");
             return hash;
         },
         {1, 2, 3}},
        {"File, sub-messages last",
         [] {
             auto file = std::make_unique<ecs::v8::File>();
             file->mutable_pe()->set_company("c");
             file->mutable_hash();
             file->mutable_code_signature();
             file->set_uid("0");
             file->add_attributes("hidden");
             file->mutable_accessed();
             file->add_attributes("system");
             file->mutable_created();
             return file;
         },
         {1, 2, 2, 3, 22, 33, 34, 35}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = c.make();
        const std::string raw =
            ecs_test::runProtocOnEcs("", "--decode_raw", message->SerializeAsString());
        EXPECT_EQ(topLevelNumbers(raw), c.numbers) << raw;
    }
}

}  // namespace
