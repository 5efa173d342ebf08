/*
 * Turns statistics and console records into JSON, and compares the two kinds that need equality
 * but hold a std::tm. Each writer opens an object, passes its members one by one to writeMember
 * under a literal name, closes the object and returns the same serializer, so calls can be
 * chained. Values go out as they stand: nothing is checked, sorted or dropped here for being zero
 * or empty. The literals are the names a reader sees, so renaming a field leaves the JSON alone,
 * while editing a literal changes it.
 */
#include "server/records/StatisticsRecords.h"

#include "server/records/RecordJson.h"

namespace da {

using record_json::writeMember;

// Written out by hand because std::tm has no operator==, so a defaulted comparison, as NamedData
// has, would be deleted. A field added to the struct takes part in equality only once it is added
// here too.
bool operator==(const ErrorInfo& a, const ErrorInfo& b) {
    return sameCalendarTime(a.timestamp, b.timestamp) && a.computerId == b.computerId &&
           a.computerName == b.computerName && a.errorMessage == b.errorMessage;
}

// The ids are compared first, so rows of different events differ before any text is looked at.
// `arguments` is the global ::EventDescription and uses that type's own equality; the unqualified
// name in this namespace means the display row.
bool operator==(const EventDescription& a, const EventDescription& b) {
    return a.id == b.id && sameCalendarTime(a.timestamp, b.timestamp) &&
           a.processId == b.processId && a.systemProcessId == b.systemProcessId &&
           a.processName == b.processName && a.process == b.process && a.operation == b.operation &&
           a.arguments == b.arguments;
}

// `id` and `cutoffTime` stay out of the JSON, and the message goes before the status although the
// struct holds them the other way round. A status still at its default is written as -1.
ISerializer& operator<<(ISerializer& serializer, const PurgeStats& record) {
    serializer.beginObject();
    writeMember(serializer, "start", record.startTime);
    writeMember(serializer, "stop", record.endTime);
    writeMember(serializer, "message", record.message);
    writeMember(serializer, "status", record.status);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const DailyEventsStats& record) {
    serializer.beginObject();
    writeMember(serializer, "date", record.date);
    writeMember(serializer, "eventsStored", record.eventsStored);
    writeMember(serializer, "eventsReceived", record.eventsReceived);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const Measurement& record) {
    serializer.beginObject();
    // The optional itself is handed on, so a point without a value is not turned into 0 here,
    // which would read as a real measurement of zero.
    writeMember(serializer, "value", record.value);
    writeMember(serializer, "timestamp", record.timestamp);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const MeasurementSeries& record) {
    serializer.beginObject();
    writeMember(serializer, "key", record.key);
    writeMember(serializer, "values", record.values);
    serializer.endObject();
    return serializer;
}

// Histogram bins use this writer too, since EventsPerExecutableBin is only another name for the
// type. There `value` need not lie between the bounds: min 100, max 199 and value 3 mean three
// executables with 100 to 199 stored events each.
ISerializer& operator<<(ISerializer& serializer, const ValueWithRange& record) {
    serializer.beginObject();
    writeMember(serializer, "min", record.min);
    writeMember(serializer, "max", record.max);
    writeMember(serializer, "value", record.value);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const NamedData& record) {
    serializer.beginObject();
    writeMember(serializer, "name", record.name);
    writeMember(serializer, "data", record.data);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ErrorInfo& record) {
    serializer.beginObject();
    writeMember(serializer, "timestamp", record.timestamp);
    writeMember(serializer, "computerId", record.computerId);
    writeMember(serializer, "computerName", record.computerName);
    writeMember(serializer, "errorMessage", record.errorMessage);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const SearchPageInfo& record) {
    serializer.beginObject();
    writeMember(serializer, "searchPageId", record.searchPageId);
    // Sent as a plain number; a list of pages is not put in this order by the writer.
    writeMember(serializer, "order", record.order);
    writeMember(serializer, "label", record.label);
    writeMember(serializer, "link", record.link);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const Comment& record) {
    serializer.beginObject();
    writeMember(serializer, "commentId", record.commentId);
    writeMember(serializer, "commentValue", record.commentValue);
    writeMember(serializer, "authorName", record.authorName);
    writeMember(serializer, "creationTime", record.creationTime);
    writeMember(serializer, "lastEditTime", record.lastEditTime);
    writeMember(serializer, "authorUuid", record.authorUuid);
    serializer.endObject();
    return serializer;
}

// Kinds without events are written as 0 rather than left out, so the object has the same members
// for every scope. A new kind needs both a field and a line here.
ISerializer& operator<<(ISerializer& serializer, const EventTypeCounts& record) {
    serializer.beginObject();
    writeMember(serializer, "numOfFilesystemEvents", record.filesystem);
    writeMember(serializer, "numOfRegistryEvents", record.registry);
    writeMember(serializer, "numOfTcpEvents", record.tcp);
    writeMember(serializer, "numOfHttpEvents", record.http);
    writeMember(serializer, "numOfDnsEvents", record.dns);
    writeMember(serializer, "numOfCodeInjectionEvents", record.codeInjection);
    writeMember(serializer, "numOfOpenProcessEvents", record.openProcess);
    writeMember(serializer, "numOfUserActivityEvents", record.userActivity);
    writeMember(serializer, "numOfAmsiEvents", record.amsi);
    writeMember(serializer, "numOfWmiEvents", record.wmi);
    writeMember(serializer, "numOfDllLoadEvents", record.dllLoad);
    writeMember(serializer, "numOfModuleDropEvents", record.moduleDrop);
    writeMember(serializer, "numOfDriverEvents", record.driver);
    writeMember(serializer, "numOfSystemApiCallEvents", record.systemApiCall);
    writeMember(serializer, "numOfBehavioralEvent", record.behavioral);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const EventDescription& record) {
    serializer.beginObject();
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "timestamp", record.timestamp);
    writeMember(serializer, "processId", record.processId);
    writeMember(serializer, "systemProcessId", record.systemProcessId);
    writeMember(serializer, "processName", record.processName);
    // Ready-made text, written as stored and not built here: for "cmd.exe" with system process id
    // 4120 it is "cmd.exe (4120)". Code that changes the name or the id of a row has to renew this
    // text as well.
    writeMember(serializer, "process", record.process);
    writeMember(serializer, "operation", record.operation);
    writeMember(serializer, "arguments", record.arguments);
    serializer.endObject();
    return serializer;
}

}  // namespace da
