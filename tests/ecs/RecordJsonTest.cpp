// The records in the protobuf JSON mapping with the default print options, as the stores render
// a triggering event's telemetry: our text must equal, as JSON values, what the python runtime's
// printer makes of the same bytes from the schema files alone.

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "support/TestPaths.h"
#include "tests/ecs/EcsTestSupport.h"

namespace {

namespace norv = ecs::norv::v1;

// The values are picked for the places where JSON printers can differ: 64-bit integers, fractions,
// an empty list element, explicit zeros and a field named after a keyword. The test also expects
// some fields to be missing from the text, such as email and args_count, so they must not be
// filled here.
norv::TelemetryEventLog filledTelemetryRecord() {
    norv::TelemetryEventLog record;
    record.mutable_timestamp()->set_seconds(1700000000);
    record.mutable_timestamp()->set_nanos(123000000);
    record.mutable_ecs()->set_version("8.0.0");
    auto* event = record.mutable_event();
    event->set_severity(3);
    event->add_category("network");
    // A half, like the quarter used for the popularity below, is exact in binary, so rounding
    // plays no part in the comparison.
    event->set_risk_score(0.5F);
    // Setting the seconds to zero still creates the sub-message, so the time is present and means
    // the epoch.
    event->mutable_created()->set_seconds(0);
    auto* process = record.mutable_process();
    process->set_pid(4242);
    process->add_args("/usr/bin/dig");
    process->add_args("");
    process->mutable_parent()->set_pid(1);
    process->mutable_hash()->set_sha256("ab");
    auto* host = record.mutable_host();
    host->set_hostname("mac-01");
    host->add_ip("192.0.2.7");
    host->mutable_os()->set_name("macOS");
    auto* norvBlock = record.mutable_norv();
    norvBlock->set_tenant_id("tenant");
    norvBlock->mutable_host()->set_network_isolated(false);
    norvBlock->mutable_host()->add_group_path("Root");
    auto* vendorProcess = norvBlock->mutable_process();
    vendorProcess->set_id("p-1");
    vendorProcess->set_risk_score(0);
    vendorProcess->add_ancestors()->set_pid(1);
    auto* library = vendorProcess->add_loaded_libraries();
    library->set_name("libSystem.B.dylib");
    library->set_size(-1);
    library->mutable_nimbra_findings()->set_popularity(0.25);
    auto* telemetry = norvBlock->mutable_telemetry();
    telemetry->set_event("DnsResolve");
    auto* dns = telemetry->mutable_dns_resolve();
    dns->set_query("example.org");
    dns->add_reply()->set_reply("192.0.2.1");
    // The accessor has a trailing underscore because class is a C++ keyword; the JSON key is plain
    // "class".
    telemetry->mutable_wmi_execution()->set_class_("Win32_Process");
    return record;
}

// The false, the zero count and the epoch timestamp are set explicitly, and the test expects to
// see them printed.
norv::IncidentIndicatorLog filledIndicator() {
    norv::IncidentIndicatorLog record;
    record.mutable_timestamp()->set_seconds(0);
    record.mutable_ecs()->set_version("8.0.0");
    record.mutable_rule()->set_name("rule");
    auto* norvBlock = record.mutable_norv();
    norvBlock->set_severity("Threat");
    norvBlock->set_test_only(false);
    norvBlock->set_aggregated_count(0);
    // The first action has only a name and the second only a time, so each list element must show
    // its own fields and no others.
    norvBlock->add_remediation_action()->set_name("kill");
    norvBlock->add_remediation_action()->mutable_created()->set_seconds(60);
    // The data is a map from names to values. Its single value is the text {}, not a nested
    // object, and one entry leaves just one possible map order, which the byte comparison after
    // reading the JSON back relies on.
    auto* triggering = norvBlock->mutable_triggering_event();
    triggering->set_argument("--flag");
    (*triggering->mutable_data()->mutable_fields())["event"].set_string_value("{}");
    norvBlock->mutable_executable()->mutable_hash()->set_md5("00");
    return record;
}

// A failed conversion is reported but does not stop the test; the caller goes on with whatever
// text was produced.
std::string defaultJsonOf(const google::protobuf::Message& record) {
    std::string json;
    const auto status = google::protobuf::util::MessageToJsonString(record, &json);
    EXPECT_TRUE(status.ok()) << status.ToString();
    return json;
}

// "equal" when the python runtime prints the same JSON value for the record's bytes.
std::string pythonJsonVerdict(const google::protobuf::Message& record, const std::string& module,
                              const std::string& ours) {
    // Three files connect the two processes: the record's bytes and our JSON go in, and the
    // script's output comes back through the third.
    const test_support::TempFile bytes;
    const test_support::TempFile json;
    const test_support::TempFile out;
    bytes.write(record.SerializeAsString());
    json.write(ours);
    // The script gets the generated module, the message's short name and the two input paths. Its
    // error stream goes into the same file as its output, so a python traceback appears in the
    // failure text, and any extra line breaks the exact match with "equal".
    const std::string command = "PYTHONPATH='" + test_support::ecsPythonDir() +
                                "' /usr/bin/python3 '" +
                                test_support::dataPath("ecs/record_json.py") + "' " + module + " " +
                                record.GetDescriptor()->name() + " " + bytes.path() + " " +
                                json.path() + " > " + out.path() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << out.read();
    return out.read();
}

TEST(EcsRecordJson, TelemetryRecordPrintsAsThePythonRuntimeDoes) {
    const auto record = filledTelemetryRecord();
    const std::string json = defaultJsonOf(record);
    EXPECT_NE(json.find(R"("@timestamp":"2023-11-14T22:13:20.123Z")"), std::string::npos) << json;
    // The JSON mapping prints 64-bit integers as quoted text, hence "4242" and not 4242.
    EXPECT_NE(json.find(R"("pid":"4242")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("severity":"3")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("tenant_id":"tenant")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("group_path":["Root"])"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("class":"Win32_Process")"), std::string::npos) << json;
    EXPECT_EQ(json.find("\"email\""), std::string::npos) << json;
    EXPECT_EQ(json.find("\"args_count\""), std::string::npos) << json;
    // The default options would turn tenant_id into tenantId; the underscore stays only because
    // the schema gives the JSON name itself.
    EXPECT_EQ(json.find("tenantId"), std::string::npos) << json;
    EXPECT_EQ(pythonJsonVerdict(record, "ecs.norv.v1.telemetry_event_log_pb2", json), "equal\n");
}

TEST(EcsRecordJson, IndicatorPrintsRemediationActionsAsThePythonRuntimeDoes) {
    const auto record = filledIndicator();
    const std::string json = defaultJsonOf(record);
    EXPECT_NE(json.find(R"("@timestamp":"1970-01-01T00:00:00Z")"), std::string::npos) << json;
    // The closing brace right after "kill" shows that the first action prints nothing for its
    // unset fields. The key is plural while the C++ accessor is singular.
    EXPECT_NE(json.find(R"("remediation_actions":[{"name":"kill"})"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("test_only":false)"), std::string::npos) << json;
    // The count appears without quotes, unlike the 64-bit numbers of the telemetry record, and it
    // appears at all only because it was set.
    EXPECT_NE(json.find(R"("aggregated_count":0)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("argument":"--flag")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("data":{"event":"{}"})"), std::string::npos) << json;
    EXPECT_EQ(pythonJsonVerdict(record, "ecs.norv.v1.incident_indicator_log_pb2", json), "equal\n");

    // And the JSON reads back into the same record.
    norv::IncidentIndicatorLog parsed;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &parsed).ok());
    // Comparing bytes also covers presence: a zero that was lost on the way through JSON would
    // shorten the encoding.
    EXPECT_EQ(parsed.SerializeAsString(), record.SerializeAsString());
}

}  // namespace
