/*
 * Turns stored detections into separate JSON documents for the telemetry service. toRecords gives
 * every record a fresh serializer, so no state passes from one document to the next, and writes
 * the fields in a fixed order. The helpers in the unnamed namespace pair a key with a string, a
 * number, or an array of processes or digests. A hash that is not valid is left out, while the
 * other fields are written even when empty or zero.
 */
#include "ETWMonitorCommon/telemetry/server/DetectionMetrics.h"

#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"

namespace telemetry {

namespace {

// Hex text of the digest's own bytes. Callers test isValid first, so an absent hash never reaches
// this point.
template <typename HashValue>
std::string detectionDigestHex(const HashValue& hash) {
    return utils::toHex(hash.buffer().data(), hash.buffer().size(), false, '\0');
}

// T is deduced from the argument, so a caller that wants another JSON form converts first, as
// hasIncident does with its cast to int.
template <typename T>
void writeDetectionNumber(ISerializer& serializer, const char* name, T number) {
    serializer << ISerializer::key(name);
    serializer.value(ISerializer::WrappedValue<T>(number));
}

void writeDetectionString(ISerializer& serializer, const char* name, const std::string& text) {
    serializer << ISerializer::key(name);
    serializer.value(text);
}

// Writes one element of a process array. An element has no key, so nextElement takes the place
// that a key has in an object and must come before beginObject.
void writeDetectionProcess(ISerializer& serializer, const da::DetectionProcessTelemetryInfo& p) {
    serializer.nextElement();
    serializer.beginObject();
    if (p.module.sha1().isValid()) {
        writeDetectionString(serializer, "moduleSha1", detectionDigestHex(p.module.sha1()));
    }
    if (p.module.sha256().isValid()) {
        writeDetectionString(serializer, "moduleSha256", detectionDigestHex(p.module.sha256()));
    }
    writeDetectionString(serializer, "path", p.path);
    writeDetectionString(serializer, "cmdLine", p.cmdLine);
    writeDetectionNumber(serializer, "cmdLineHash", p.cmdLineHash);
    serializer.endObject();
}

// The key and the array are written even for an empty list, so a detection without children still
// carries an empty "children" array.
void writeDetectionProcesses(ISerializer& serializer, const char* name,
                             const std::vector<da::DetectionProcessTelemetryInfo>& processes) {
    serializer << ISerializer::key(name);
    serializer.beginArray();
    for (const auto& process : processes) {
        writeDetectionProcess(serializer, process);
    }
    serializer.endArray();
}

// The additional modules' digests of one kind, first module before second, absent ones left
// out.
template <typename Digest>
void writeAdditionalDigests(ISerializer& serializer, const char* name,
                            const da::DetectionTelemetryInfo& record, Digest digest) {
    serializer << ISerializer::key(name);
    serializer.beginArray();
    if (record.additionalModules) {
        for (const UniqueModuleIdentifier* module :
             {&record.additionalModules->first, &record.additionalModules->second}) {
            // nextElement runs inside the check, so a skipped digest leaves no empty slot. With a
            // valid hash on the second module alone the array has one entry, and its position does
            // not tell which module it came from.
            if (const auto& hash = digest(*module); hash.isValid()) {
                serializer.nextElement();
                serializer.value(detectionDigestHex(hash));
            }
        }
    }
    serializer.endArray();
}

}  // namespace

std::vector<std::string> DetectionMetrics::toRecords(std::string_view name) const {
    std::vector<std::string> documents;
    for (const da::DetectionTelemetryInfo& record : records_) {
        // This test must stay ahead of the front() call below, which needs at least one ancestor.
        if (record.ancestors.empty()) {
            continue;
        }
        JsonSerializer serializer(false, "");
        serializer.beginObject();
        // The length is passed along because a string_view need not end in a null character.
        serializer.key(name.data(), name.size());
        serializer.beginObject();
        writeDetectionString(serializer, "ruleId", boost::uuids::to_string(record.ruleId));
        writeDetectionString(serializer, "ruleName", record.ruleName);
        // The first ancestor stands for the detection itself: its module gives the top-level
        // hashes, and it appears again as the first entry of "ancestors".
        const UniqueModuleIdentifier& module = record.ancestors.front().module;
        if (module.sha1().isValid()) {
            writeDetectionString(serializer, "moduleSha1", detectionDigestHex(module.sha1()));
        }
        if (module.sha256().isValid()) {
            writeDetectionString(serializer, "moduleSha256", detectionDigestHex(module.sha256()));
        }
        writeDetectionString(serializer, "eventOperation", record.eventOperation);
        serializer << ISerializer::key("eventArguments");
        // Inserted as raw text rather than as a string value, so eventArguments must already be
        // well-formed JSON or the whole document is broken.
        serializer.raw(record.eventArguments);
        writeAdditionalDigests(
            serializer, "additionalSha1Hashes", record,
            [](const UniqueModuleIdentifier& m) -> const auto& { return m.sha1(); });
        writeAdditionalDigests(
            serializer, "additionalSha256Hashes", record,
            [](const UniqueModuleIdentifier& m) -> const auto& { return m.sha256(); });
        writeDetectionNumber(serializer, "alarmsCount", record.alarmsCount);
        writeDetectionNumber(serializer, "ruleAlarmsCount", record.ruleAlarmsCount);
        writeDetectionNumber(serializer, "ruleModuleAlarmsCount", record.ruleModuleAlarmsCount);
        // The stream's own form of a bool: 0 or 1.
        writeDetectionNumber(serializer, "hasIncident", static_cast<int>(record.hasIncident));
        writeDetectionNumber(serializer, "edrserverModuleBuild", record.edrserverModuleBuild);
        writeDetectionNumber(serializer, "clientsCount", clientsCount_);
        writeDetectionProcesses(serializer, "ancestors", record.ancestors);
        writeDetectionProcesses(serializer, "children", record.children);
        // Closes the record's fields first, then the outer object whose single key is the metric
        // name.
        serializer.endObject();
        serializer.endObject();
        documents.push_back(serializer.str());
    }
    return documents;
}

}  // namespace telemetry
