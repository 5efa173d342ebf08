/*
 * Compares alarms for equality and writes alarm records as serializer objects. The member list of
 * Alarm lives in AlarmRecords.def, which is included once per operation under different macros, so
 * comparison and output both follow that one list. The smaller records spell out their members by
 * hand, so a new field there reaches the output only when a line is added. Each writer opens an
 * object, writes its named members, closes it and returns the same serializer, so calls can be
 * chained.
 */
#include "server/records/AlarmRecords.h"

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/records/RecordJson.h"

namespace da {

using record_json::writeMember;

bool operator==(const Alarm& a, const Alarm& b) {
    // The casts select the comparison of the SeverityPair part; a plain a == b here would call
    // this operator again without end.
    bool same = static_cast<const SeverityPair&>(a) == static_cast<const SeverityPair&>(b);
#define NORVS_ALARM_FIELD(name, type, field) NORVS_SAME_RECORD_MEMBER(Alarm, record.field)
// Entries of this form carry no member name, yet they are compared just like the named ones.
#define NORVS_ALARM_STORED(type, field) NORVS_SAME_RECORD_MEMBER(Alarm, record.field)
#include "server/records/AlarmRecords.def"
    return same;
}

ISerializer& operator<<(ISerializer& serializer, const Alarm& record) {
    serializer.beginObject();
// The value is variadic so that an expression containing top-level commas still reaches
// writeMember whole. The semicolon belongs to the macro, since each entry expands to a full
// statement.
#define NORVS_ALARM_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#include "server/records/AlarmRecords.def"
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const AlarmRelatedProcess& record) {
    serializer.beginObject();
    writeMember(serializer, "processId", record.processId);
    writeMember(serializer, "systemProcessId", record.systemProcessId);
    writeMember(serializer, "processName", record.processName);
    writeMember(serializer, "moduleId", record.moduleId);
    writeMember(serializer, "moduleName", record.moduleName);
    writeMember(serializer, "moduleStatus", record.moduleStatus);
    // The one hash field is split into two flat members, not a nested object.
    writeMember(serializer, "moduleSha1", record.moduleHash.sha1());
    writeMember(serializer, "moduleSha256", record.moduleHash.sha256());
    writeMember(serializer, "moduleNbReputation", record.moduleNbReputation);
    writeMember(serializer, "moduleSignatureType", record.moduleSignatureType);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const AlarmRelatedObjectsInfo& record) {
    serializer.beginObject();
    writeMember(serializer, "alarmId", record.alarmId);
    writeMember(serializer, "computerId", record.computerId);
    writeMember(serializer, "computerName", record.computerName);
    writeMember(serializer, "computerStatus", record.computerStatus);
    writeMember(serializer, "computerOsFamily", record.computerOsFamily);
    writeMember(serializer, "supportsNetworkIsolation", record.supportsNetworkIsolation);
    // This text is held as a wide string and is converted to UTF-8 before it is written.
    writeMember(serializer, "maliciousProcess", utils::wideToUtf8(record.maliciousProcess));
    writeMember(serializer, "current", record.current);
    writeMember(serializer, "parent", record.parent);
    writeMember(serializer, "event", record.event);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ResolvedUnresolvedAlarms& record) {
    serializer.beginObject();
    writeMember(serializer, "resolvedAlarms", record.resolvedAlarms);
    writeMember(serializer, "unresolvedAlarms", record.unresolvedAlarms);
    writeMember(serializer, "computersCount", record.computersCount);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const DailyObjects& record) {
    serializer.beginObject();
    writeMember(serializer, "count", record.count);
    writeMember(serializer, "day", record.day);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const DailyObjectsSeries& record) {
    serializer.beginObject();
    // The member names are literals, so renaming a C++ field leaves the written names unchanged.
    writeMember(serializer, "key", record.key);
    writeMember(serializer, "values", record.values);
    serializer.endObject();
    return serializer;
}

}  // namespace da
