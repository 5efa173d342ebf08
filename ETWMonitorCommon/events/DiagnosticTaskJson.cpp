/*
 * Writes a diagnostic task as a two-member JSON object and reads it back. Text and stream output
 * both go through the serializer operator, so the member names there must match those the reader
 * looks up.
 */
#include <ostream>
#include <string>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"

ISerializer& operator<<(ISerializer& serializer, const DiagnosticTask& task) {
    serializer.beginObject();
    serializer << ISerializer::key("taskId");
    serializer.value(task.taskId);
    serializer << ISerializer::key("isActive");
    serializer.raw(task.isActive ? "true" : "false");
    serializer.endObject();
    return serializer;
}

std::string toJsonText(const DiagnosticTask& task) {
    JsonSerializer serializer(false, "");
    serializer << task;
    return serializer.str();
}

std::ostream& operator<<(std::ostream& out, const DiagnosticTask& task) {
    return out << toJsonText(task);
}

DiagnosticTask readDiagnosticTaskData(const JsonValue& value) {
    // Precondition: the value is a JSON object holding both members; an absent one gets no default
    // here.
    const JsonObject& object = *value.asObject();
    DiagnosticTask task;
    task.taskId = object.get("taskId")->asInt();
    task.isActive = object.get("isActive")->asBool();
    return task;
}
