// The ECS schema's descriptors, as the generated code embeds them and as protoc reads the schema
// files: both must agree, and both must keep the schema's rules (JSON names equal to the field
// names, explicit presence on singular fields, the mapping options where the schema places them).

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs/options.pb.h"
#include "ecs/v8/ecs.pb.h"
#include "google/api/field_behavior.pb.h"
#include "support/TestPaths.h"
#include "tests/ecs/EcsTestSupport.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;
using google::protobuf::util::MessageDifferencer;

// The JSON names that are not the field's own name; empty: none declared.
const std::map<std::string, std::string> kEcsJsonNames = {
    {"ecs.norv.v1.IncidentIndicatorLog.timestamp", "@timestamp"},
    {"ecs.norv.v1.TelemetryEventLog.timestamp", "@timestamp"},
    {"ecs.norv.v1.IncidentIndicatorLog.NorvExtension.remediation_action", "remediation_actions"},
    {"ecs.norv.v1.TriggeringEvent.argument", ""},
};
// The only singular fields without explicit presence: present when their sub-message exists.
const std::set<std::string> kEcsPlainSingular = {
    "ecs.norv.v1.IncidentIndicatorLog.timestamp",
    "ecs.norv.v1.IncidentIndicatorLog.ecs",
    "ecs.norv.v1.TelemetryEventLog.timestamp",
    "ecs.norv.v1.TelemetryEventLog.ecs",
};

const std::string kMacPattern = "^[A-F0-9]{2}(-[A-F0-9]{2}){5,}$";
const std::string kMacExample = R"(["00-00-5E-00-53-23", "00-00-5E-00-53-24"])";

// Every schema file of the tree, by its descriptor name ("ecs/v8/agent.proto").
std::vector<std::string> ecsSchemaFiles() {
    namespace fs = std::filesystem;
    const fs::path root = test_support::protoRoot();
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root / "ecs")) {
        const auto relative = fs::relative(entry.path(), root).string();
        if (entry.path().extension() == ".proto" && relative.rfind("ecs/third_party/", 0) != 0) {
            names.push_back(relative);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The two records: naming them links the generated code of every schema file, which the
// records import directly or through their blocks, and with it every descriptor.
const std::vector<const Descriptor*>& linkedSchemaMessages() {
    static const std::vector<const Descriptor*> messages = {
        ecs::norv::v1::IncidentIndicatorLog::descriptor(),
        ecs::norv::v1::TelemetryEventLog::descriptor(),
    };
    return messages;
}

// protoc's reading of the schema files, built into a pool of its own.
class ProtocPool {
public:
    ProtocPool() {
        std::string files;
        for (const auto& name : ecsSchemaFiles()) {
            files += name + ' ';
        }
        const std::string bytes =
            ecs_test::runProtocOnEcs(files, "--include_imports --descriptor_set_out=/dev/stdout");
        if (!set_.ParseFromString(bytes)) {
            ADD_FAILURE() << "protoc's descriptor set does not parse";
        }
        for (const auto& file : set_.file()) {
            if (pool_.BuildFile(file) == nullptr) {
                ADD_FAILURE() << "cannot build " << file.name();
            }
        }
    }
    const DescriptorPool& pool() const { return pool_; }

private:
    FileDescriptorSet set_;
    DescriptorPool pool_;
};

const ProtocPool& protocPool() {
    static const ProtocPool pool;
    return pool;
}

void forEachMessage(const Descriptor& message,
                    const std::function<void(const Descriptor&)>& visit) {
    visit(message);
    for (int i = 0; i < message.nested_type_count(); ++i) {
        forEachMessage(*message.nested_type(i), visit);
    }
}

void forEachField(const FileDescriptor& file,
                  const std::function<void(const FieldDescriptor&)>& visit) {
    for (int m = 0; m < file.message_type_count(); ++m) {
        forEachMessage(*file.message_type(m), [&](const Descriptor& message) {
            for (int f = 0; f < message.field_count(); ++f) {
                visit(*message.field(f));
            }
        });
    }
}

// What the schema declares that the rules alone do not give, gathered over a pool.
struct SchemaFacts {
    std::map<std::string, unsigned> ignoreAbove;
    std::set<std::string> macFields;
    std::set<std::string> requiredFields;
    std::set<std::string> elasticTypes;
    std::set<std::string> deprecatedFields;
    size_t files = 0;
    size_t messages = 0;
    size_t fields = 0;
};

// protoc's descriptor set names every field's JSON name, declared or not; the embedded
// descriptors keep only the declared ones, so only they show which were declared.
SchemaFacts checkRules(const DescriptorPool& pool, bool declaredJsonNamesShown) {
    SchemaFacts facts;
    for (const auto& name : ecsSchemaFiles()) {
        SCOPED_TRACE(name);
        const FileDescriptor* file = pool.FindFileByName(name);
        if (file == nullptr) {
            ADD_FAILURE() << "not in the pool";
            continue;
        }
        ++facts.files;
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
        const std::string folder = name.substr(0, name.rfind('/'));
        std::string package = folder;
        std::replace(package.begin(), package.end(), '/', '.');
        EXPECT_EQ(file->package(), package);
        google::protobuf::FileOptions onlyGoPackage;
        onlyGoPackage.set_go_package(folder == "ecs" ? "ecs/root" : folder);
        EXPECT_TRUE(MessageDifferencer::Equals(file->options(), onlyGoPackage))
            << file->options().DebugString();
        EXPECT_EQ(file->enum_type_count(), 0);
        EXPECT_EQ(file->service_count(), 0);
        EXPECT_EQ(file->extension_count(), name == "ecs/options.proto" ? 7 : 0);

        for (int m = 0; m < file->message_type_count(); ++m) {
            forEachMessage(*file->message_type(m), [&](const Descriptor& message) {
                ++facts.messages;
                EXPECT_EQ(message.reserved_range_count(), 0) << message.full_name();
                EXPECT_EQ(message.reserved_name_count(), 0) << message.full_name();
                EXPECT_EQ(message.enum_type_count(), 0) << message.full_name();
                EXPECT_EQ(message.real_oneof_decl_count(), 0) << message.full_name();
                EXPECT_EQ(message.extension_range_count(), 0) << message.full_name();
            });
        }
        forEachField(*file, [&](const FieldDescriptor& field) {
            SCOPED_TRACE(field.full_name());
            const auto renamed = kEcsJsonNames.find(field.full_name());
            if (renamed == kEcsJsonNames.end()) {
                EXPECT_TRUE(field.has_json_name());  // a declared name shows in both
                EXPECT_EQ(field.json_name(), field.name());
            } else {
                // An empty entry: no declared name, the mapping's default (here the same).
                if (declaredJsonNamesShown) {
                    EXPECT_EQ(field.has_json_name(), !renamed->second.empty());
                }
                EXPECT_EQ(field.json_name(),
                          renamed->second.empty() ? field.name() : renamed->second);
            }
            ++facts.fields;
            if (field.options().deprecated()) {
                facts.deprecatedFields.insert(field.full_name());
            }
            if (kEcsPlainSingular.count(field.full_name()) != 0) {
                EXPECT_FALSE(field.has_optional_keyword());
                EXPECT_EQ(field.containing_oneof(), nullptr);
                EXPECT_EQ(field.type(), FieldDescriptor::TYPE_MESSAGE);
            } else if (!field.is_repeated()) {
                EXPECT_TRUE(field.has_optional_keyword());
                ASSERT_NE(field.containing_oneof(), nullptr);
                EXPECT_EQ(field.containing_oneof()->name(), "_" + field.name());
            }
            EXPECT_FALSE(field.is_map());
            EXPECT_NE(field.type(), FieldDescriptor::TYPE_BYTES);
            EXPECT_NE(field.type(), FieldDescriptor::TYPE_ENUM);

            const auto& options = field.options();
            // A multi-field always names its sub-field's type, and only then.
            EXPECT_EQ(options.HasExtension(ecs::multi_field),
                      options.HasExtension(ecs::elastic_multi_field_type));
            if (options.HasExtension(ecs::multi_field)) {
                EXPECT_TRUE(options.GetExtension(ecs::multi_field));
                EXPECT_EQ(options.GetExtension(ecs::elastic_multi_field_type), "match_only_text");
            }
            if (options.HasExtension(ecs::normalized_as_array)) {
                EXPECT_TRUE(field.is_repeated());
                EXPECT_TRUE(options.GetExtension(ecs::normalized_as_array));
            }
            if (options.HasExtension(ecs::elastic_type)) {
                facts.elasticTypes.insert(options.GetExtension(ecs::elastic_type));
            }
            if (options.HasExtension(ecs::elastic_ignore_above)) {
                facts.ignoreAbove[field.full_name()] =
                    options.GetExtension(ecs::elastic_ignore_above);
            }
            EXPECT_EQ(options.HasExtension(ecs::pattern), options.HasExtension(ecs::example));
            if (options.HasExtension(ecs::pattern)) {
                facts.macFields.insert(field.full_name());
                EXPECT_EQ(field.name(), "mac");
                EXPECT_EQ(options.GetExtension(ecs::pattern), kMacPattern);
                EXPECT_EQ(options.GetExtension(ecs::example), kMacExample);
                EXPECT_EQ(options.GetExtension(ecs::example).size(), 42u);
            }
            if (options.ExtensionSize(google::api::field_behavior) > 0) {
                facts.requiredFields.insert(field.full_name());
                ASSERT_EQ(options.ExtensionSize(google::api::field_behavior), 1);
                EXPECT_EQ(options.GetExtension(google::api::field_behavior, 0),
                          google::api::REQUIRED);
            }
        });
    }
    return facts;
}

void expectSchemaFacts(const SchemaFacts& facts) {
    EXPECT_EQ(facts.ignoreAbove, (std::map<std::string, unsigned>{{"ecs.v8.File.drive_letter", 1},
                                                                  {"ecs.v8.Url.query", 2083}}));
    EXPECT_EQ(facts.macFields, (std::set<std::string>{"ecs.v8.Host.mac", "ecs.v8.Source.mac",
                                                      "ecs.v8.Destination.mac"}));
    EXPECT_EQ(facts.requiredFields,
              (std::set<std::string>{"ecs.v8.Ecs.version", "ecs.norv.v1.IncidentIndicatorLog.ecs",
                                     "ecs.norv.v1.IncidentIndicatorLog.timestamp",
                                     "ecs.norv.v1.TelemetryEventLog.ecs",
                                     "ecs.norv.v1.TelemetryEventLog.timestamp"}));
    EXPECT_EQ(facts.deprecatedFields, (std::set<std::string>{"ecs.norv.v1.Process.first_seen"}));
    // The whole schema: the options file, 28 field-set files and 12 vendor files.
    EXPECT_EQ(facts.files, 41u);
    EXPECT_EQ(facts.messages, 89u);
    EXPECT_EQ(facts.fields, 529u);
    for (const auto& type : facts.elasticTypes) {
        EXPECT_TRUE(
            (std::set<std::string>{"keyword", "wildcard", "ip", "geo_point", "nested", "flattened"}
                 .count(type)))
            << type;
    }
}

TEST(EcsDescriptor, GeneratedDescriptorsKeepTheSchemaRules) {
    EXPECT_FALSE(linkedSchemaMessages().empty());
    const auto facts = checkRules(*DescriptorPool::generated_pool(), true);
    EXPECT_EQ(facts.files, ecsSchemaFiles().size());
    expectSchemaFacts(facts);
}

TEST(EcsDescriptor, ProtocReadsTheSchemaFilesAsTheGeneratedCodeEmbedsThem) {
    const DescriptorPool& protoc = protocPool().pool();
    expectSchemaFacts(checkRules(protoc, false));
    for (const auto& name : ecsSchemaFiles()) {
        SCOPED_TRACE(name);
        const FileDescriptor* generated = DescriptorPool::generated_pool()->FindFileByName(name);
        const FileDescriptor* read = protoc.FindFileByName(name);
        ASSERT_NE(generated, nullptr);
        ASSERT_NE(read, nullptr);
        FileDescriptorProto generatedProto;
        FileDescriptorProto readProto;
        generated->CopyTo(&generatedProto);
        read->CopyTo(&readProto);
        generated->CopyJsonNameTo(&generatedProto);
        read->CopyJsonNameTo(&readProto);
        EXPECT_TRUE(MessageDifferencer::Equals(generatedProto, readProto));
    }
}

// protoc's default form gives every message class its own size computation and serialiser;
// the code-size form leaves both to the runtime's reflection, the base class's members.
template <typename Message>
bool generatedInSpeedForm() {
    using Target = std::uint8_t*;
    using Stream = google::protobuf::io::EpsCopyOutputStream;
    return std::is_same_v<decltype(&Message::ByteSizeLong), std::size_t (Message::*)() const> &&
           std::is_same_v<decltype(&Message::_InternalSerialize),
                          Target (Message::*)(Target, Stream*) const>;
}

// The form of one message of each schema file, by file name: protoc chooses it per file.
template <typename... Messages>
std::map<std::string, bool> speedFormByFile() {
    return {{Messages::descriptor()->file()->name(), generatedInSpeedForm<Messages>()}...};
}

TEST(EcsDescriptor, EverySchemaFileIsGeneratedInTheSpeedForm) {
    namespace v8 = ecs::v8;
    namespace v1 = ecs::norv::v1;
    const std::map<std::string, bool> forms =
        speedFormByFile<v8::Agent, v8::As, v8::Cloud, v8::CodeSignature, v8::Destination,
                        v8::Device, v8::Dll, v8::Ecs, v8::Email, v8::Event, v8::File, v8::Geo,
                        v8::Group, v8::Hash, v8::Host, v8::Network, v8::Os, v8::Pe, v8::Process,
                        v8::Registry, v8::Related, v8::Rule, v8::Source, v8::Threat, v8::Url,
                        v8::User, v8::UserAgent, v8::Volume, v1::BclInstance, v1::Customer,
                        v1::Executable, v1::Host, v1::IncidentIndicatorLog, v1::NimbraFindings,
                        v1::Process, v1::RemediationAction, v1::Scan, v1::Telemetry,
                        v1::TelemetryEventLog, v1::TriggeringEvent>();
    for (const auto& name : ecsSchemaFiles()) {
        SCOPED_TRACE(name);
        const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(file, nullptr);
        if (file->message_type_count() == 0) {
            continue;  // the options file: extensions only
        }
        const auto form = forms.find(name);
        ASSERT_NE(form, forms.end());
        EXPECT_TRUE(form->second);
    }
}

TEST(EcsDescriptor, FieldOptionsAreRegisteredExtensionsOfFieldOptions) {
    struct OptionRow {
        const char* name;
        int number;
        FieldDescriptor::Type type;
    };
    const std::vector<OptionRow> rows = {
        {"elastic_type", 3745110, FieldDescriptor::TYPE_STRING},
        {"pattern", 3745111, FieldDescriptor::TYPE_STRING},
        {"example", 3745112, FieldDescriptor::TYPE_STRING},
        {"multi_field", 3745113, FieldDescriptor::TYPE_BOOL},
        {"elastic_multi_field_type", 3745114, FieldDescriptor::TYPE_STRING},
        {"normalized_as_array", 3745115, FieldDescriptor::TYPE_BOOL},
        {"elastic_ignore_above", 3745116, FieldDescriptor::TYPE_UINT32},
    };
    const FileDescriptor* file =
        DescriptorPool::generated_pool()->FindFileByName("ecs/options.proto");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->message_type_count(), 0);
    ASSERT_EQ(file->extension_count(), static_cast<int>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        const FieldDescriptor* option = file->extension(static_cast<int>(i));
        EXPECT_EQ(option->full_name(), std::string("ecs.") + rows[i].name);
        EXPECT_EQ(option->number(), rows[i].number);
        EXPECT_EQ(option->type(), rows[i].type);
        EXPECT_EQ(option->containing_type()->full_name(), "google.protobuf.FieldOptions");
        EXPECT_EQ(DescriptorPool::generated_pool()->FindExtensionByNumber(
                      google::protobuf::FieldOptions::descriptor(), rows[i].number),
                  option);
    }
    EXPECT_EQ(ecs::elastic_ignore_above.number(), 3745116);
    // Defaults when a field has no option.
    const google::protobuf::FieldOptions none;
    EXPECT_EQ(none.GetExtension(ecs::elastic_type), "");
    EXPECT_FALSE(none.GetExtension(ecs::multi_field));
    EXPECT_EQ(none.GetExtension(ecs::elastic_ignore_above), 0u);
}

TEST(EcsDescriptor, RequiredVersionIsAnAnnotationOnly) {
    const ecs::v8::Ecs withoutVersion;
    EXPECT_TRUE(withoutVersion.IsInitialized());
    ecs::v8::Ecs parsed;
    EXPECT_TRUE(parsed.ParseFromString(""));
    EXPECT_TRUE(parsed.IsInitialized());
    EXPECT_FALSE(parsed.has_version());
    const auto& options = ecs::v8::Ecs::descriptor()->FindFieldByName("version")->options();
    ASSERT_EQ(options.ExtensionSize(google::api::field_behavior), 1);
    EXPECT_EQ(options.GetExtension(google::api::field_behavior, 0), google::api::REQUIRED);
}

}  // namespace
