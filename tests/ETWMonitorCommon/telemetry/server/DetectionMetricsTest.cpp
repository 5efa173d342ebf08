// The detection records metric: one document per detection with ancestors, read by python3's
// json; digests in upper case, the rule in lower case, absent hashes left out.

#include "ETWMonitorCommon/telemetry/server/DetectionMetrics.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/uuid/string_generator.hpp>

#include "ETWMonitorCommon/telemetry/server/ServerTelemetryTestSupport.h"

namespace {

using server_telemetry_test::canonicalJson;

// A zero byte stands for a missing digest, and a non-zero byte fills the whole digest. So
// detectionModule(0, 0x01) has no SHA-1 and a SHA-256 of thirty-two 01 bytes.
UniqueModuleIdentifier detectionModule(std::uint8_t sha1Byte, std::uint8_t sha256Byte) {
    std::array<std::uint8_t, 20> sha1{};
    sha1.fill(sha1Byte);
    std::array<std::uint8_t, 32> sha256{};
    sha256.fill(sha256Byte);
    return UniqueModuleIdentifier(
        sha1Byte != 0 ? Sha1Hash(StaticBufferHash<20>(sha1)) : Sha1Hash(),
        sha256Byte != 0 ? Sha256Hash(StaticBufferHash<32>(sha256)) : Sha256Hash());
}

// The command line is derived from the path and the hash is a fixed 42, not computed from the
// text; the expected JSON below spells out both, so a change here must be repeated there.
da::DetectionProcessTelemetryInfo detectionProcess(UniqueModuleIdentifier module,
                                                   const std::string& path) {
    return {std::move(module), path, path + " -x", 42};
}

da::DetectionTelemetryInfo detectionRecord() {
    da::DetectionTelemetryInfo record;
    // Braces and upper-case digits are given on purpose: the expected ruleId has neither.
    record.ruleId = boost::uuids::string_generator()("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
    record.ruleName = "Suspicious \"shell\"";
    record.eventOperation = "exec";
    // This is JSON text held in a string. The expected document carries it as a nested object, not
    // as an escaped string.
    record.eventArguments = R"({"argv": ["sh", "-c"], "n": 2})";
    // Order matters: the digests of the first ancestor, AB and CD, are also expected as the
    // document's own moduleSha1 and moduleSha256. The second ancestor lacks a SHA-1, which covers
    // a partly filled module.
    record.ancestors = {detectionProcess(detectionModule(0xab, 0xcd), "/bin/sh"),
                        detectionProcess(detectionModule(0, 0x01), "/sbin/launchd")};
    record.children = {detectionProcess(detectionModule(0x02, 0), "/usr/bin/curl")};
    // Both modules have a SHA-1 but only the second has a SHA-256, so the expected arrays hold two
    // entries and one.
    record.additionalModules =
        std::make_pair(detectionModule(0x0f, 0), detectionModule(0xf0, 0xee));
    record.alarmsCount = 3;
    // The counters probe number ranges: a negative value, one beyond 32 bits, and a build number
    // above the signed 32-bit maximum of 2147483647.
    record.ruleAlarmsCount = -1;
    record.ruleModuleAlarmsCount = 9000000000;
    record.edrserverModuleBuild = 4000000000U;
    record.hasIncident = true;
    return record;
}

// Each pair is one byte, so count is the digest length in bytes: hexBytes("AB", 20) yields 40
// characters.
std::string hexBytes(const char* pair, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += pair;
    }
    return text;
}

TEST(DetectionMetrics, OneDocumentPerRecordWithItsProcessTree) {
    da::DetectionTelemetryInfo plain = detectionRecord();
    // Emptying the first ancestor's module must drop the digests in two places, that ancestor's
    // entry and the top level of the document, while the second ancestor keeps its SHA-256.
    plain.ancestors.front().module = UniqueModuleIdentifier();
    plain.additionalModules.reset();
    plain.children.clear();
    plain.hasIncident = false;
    da::DetectionTelemetryInfo orphan = detectionRecord();
    orphan.ancestors.clear();
    // The record without ancestors sits between two complete ones, so the test shows that it is
    // skipped without ending the output or disturbing the order: three records give two documents.
    const telemetry::DetectionMetrics metric({detectionRecord(), orphan, plain}, 17);

    const std::vector<std::string> documents = metric.toRecords("HV/Detections_Details");
    // A fatal assertion is needed because documents[0] is indexed further down.
    ASSERT_EQ(documents.size(), 2U);
    const std::string ancestors =
        R"([{"cmdLine":"/bin/sh -x","cmdLineHash":42,"moduleSha1":")" + hexBytes("AB", 20) +
        R"(","moduleSha256":")" + hexBytes("CD", 32) +
        R"(","path":"/bin/sh"},{"cmdLine":"/sbin/launchd -x","cmdLineHash":42,"moduleSha256":")" +
        hexBytes("01", 32) + R"(","path":"/sbin/launchd"}])";
    const std::string plainAncestors =
        R"([{"cmdLine":"/bin/sh -x","cmdLineHash":42,"path":"/bin/sh"},)"
        R"({"cmdLine":"/sbin/launchd -x","cmdLineHash":42,"moduleSha256":")" +
        hexBytes("01", 32) + R"(","path":"/sbin/launchd"}])";
    const std::string children =
        R"([{"cmdLine":"/usr/bin/curl -x","cmdLineHash":42,"moduleSha1":")" + hexBytes("02", 20) +
        R"(","path":"/usr/bin/curl"}])";
    // Shared by both expected documents. It stops before hasIncident, the next key alphabetically,
    // because that value differs between them; 17 is the constructor's second argument.
    const std::string middle =
        R"("clientsCount":17,"edrserverModuleBuild":4000000000,)"
        R"("eventArguments":{"argv":["sh","-c"],"n":2},"eventOperation":"exec",)";
    // The two closing braces end the record and the object that wraps it under the metric name.
    const std::string rule =
        R"("ruleAlarmsCount":-1,"ruleId":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",)"
        R"("ruleModuleAlarmsCount":9000000000,"ruleName":"Suspicious \"shell\""}})";
    // The expected keys are in alphabetical order, so this comparison does not pin the order in
    // which members are written; the Python check after it does, by reading the raw document as
    // key-value pairs. Missing digests lose their key, whereas missing children or additional
    // modules stay as empty arrays, and the incident flag appears as 1 or 0.
    EXPECT_EQ(
        canonicalJson(documents),
        (std::vector<std::string>{
            R"({"HV/Detections_Details":{"additionalSha1Hashes":[")" + hexBytes("0F", 20) +
                R"(",")" + hexBytes("F0", 20) + R"("],"additionalSha256Hashes":[")" +
                hexBytes("EE", 32) + R"("],"alarmsCount":3,"ancestors":)" + ancestors +
                R"(,"children":)" + children + "," + middle + R"("hasIncident":1,"moduleSha1":")" +
                hexBytes("AB", 20) + R"(","moduleSha256":")" + hexBytes("CD", 32) + R"(",)" + rule,
            R"({"HV/Detections_Details":{"additionalSha1Hashes":[],)"
            R"("additionalSha256Hashes":[],"alarmsCount":3,"ancestors":)" +
                plainAncestors + R"(,"children":[],)" + middle + R"("hasIncident":0,)" + rule,
        }));

    // Members in their fixed order.
    EXPECT_EQ(test_support::runPython(
                  "import json, sys\n"
                  "doc = json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p)\n"
                  "print(' '.join(k for k, _ in doc[0][1]))\n",
                  documents[0]),
              std::vector<std::string>{
                  "ruleId ruleName moduleSha1 moduleSha256 eventOperation eventArguments "
                  "additionalSha1Hashes additionalSha256Hashes alarmsCount ruleAlarmsCount "
                  "ruleModuleAlarmsCount hasIncident edrserverModuleBuild clientsCount "
                  "ancestors children"});
}

TEST(DetectionMetrics, OnlyTransports) {
    da::DetectionTelemetryInfo orphan = detectionRecord();
    orphan.ancestors.clear();
    // No records at all and only records without ancestors must both give an empty list, not an
    // empty document.
    EXPECT_TRUE(telemetry::DetectionMetrics({}, 1).toRecords("X").empty());
    EXPECT_TRUE(telemetry::DetectionMetrics({orphan, orphan}, 1).toRecords("X").empty());

    telemetry::DetectionMetrics held({detectionRecord()}, 1);
    const telemetry::DetectionMetrics other({detectionRecord(), detectionRecord()}, 2);
    // Aggregating must not merge: held keeps its single record although other brings two.
    held.aggregate(&other);
    EXPECT_EQ(held.records().size(), 1U);
    // The copy is compared through its serialized output, which covers the records and the client
    // count together.
    const auto copy = held.clone();
    EXPECT_EQ(copy->toRecords("X"), held.toRecords("X"));
    EXPECT_EQ(copy->typeName(), "DetectionMetrics");
    // A null source must be reported as false.
    EXPECT_FALSE(copy->deserialize(nullptr));
}

}  // namespace
