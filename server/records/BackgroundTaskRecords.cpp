/*
 * Gives each kind of background task its visitor dispatch, and the rule-matching, search and test
 * tasks their JSON form. Each writer opens an object, has the shared helper write the members of
 * the base class, adds those of its own kind and closes the object. Equality exists for
 * rule-matching tasks and covers what their writer emits, so the two change together.
 */
#include "server/records/BackgroundTaskRecords.h"

#include "server/records/RecordJson.h"

namespace da {

namespace {

using record_json::writeMember;

// Runs between the caller's beginObject and endObject, since it writes members without an object
// of its own. The base's creatorUuid and comment stay out of the JSON.
void writeTaskCommonMembers(ISerializer& serializer, const BackgroundTaskInfo& task) {
    writeMember(serializer, "id", task.id);
    writeMember(serializer, "type", task.type);
    writeMember(serializer, "name", task.name);
    writeMember(serializer, "state", task.state);
    writeMember(serializer, "creatorName", task.creatorName);
    writeMember(serializer, "created", task.created);
    writeMember(serializer, "progress", task.progress);
}

}  // namespace

// Each kind repeats this body because the overload of visit is chosen from the static type of
// *this; in the abstract base, no overload would match.
void TestTaskInfo::accept(BackgroundTaskVisitor& visitor) const {
    visitor.visit(*this);
}

void RuleMatchingTaskInfo::accept(BackgroundTaskVisitor& visitor) const {
    visitor.visit(*this);
}

void SearchTaskInfo::accept(BackgroundTaskVisitor& visitor) const {
    visitor.visit(*this);
}

void ResolveExclusionsTaskInfo::accept(BackgroundTaskVisitor& visitor) const {
    visitor.visit(*this);
}

// Tasks that differ just in creatorUuid, comment, storedRules or the two object positions compare
// equal. The rules compare in order, so {1, 2} and {2, 1} differ. std::tm has no operator== of its
// own, hence the helper for the three times.
bool operator==(const RuleMatchingTaskInfo& a, const RuleMatchingTaskInfo& b) {
    return a.id == b.id && a.type == b.type && a.name == b.name && a.state == b.state &&
           a.creatorName == b.creatorName && sameCalendarTime(a.created, b.created) &&
           a.progress == b.progress && sameCalendarTime(a.fromDate, b.fromDate) &&
           sameCalendarTime(a.toDate, b.toDate) && a.groupId == b.groupId &&
           a.groupName == b.groupName && a.maxAlarms == b.maxAlarms &&
           a.globalAlarms == b.globalAlarms && a.ignoreExclusions == b.ignoreExclusions &&
           a.rules == b.rules && a.alarmsRaised == b.alarmsRaised &&
           a.totalAlarms == b.totalAlarms && a.currentObjectId == b.currentObjectId;
}

ISerializer& operator<<(ISerializer& serializer, const RuleMatchingTaskInfo& task) {
    serializer.beginObject();
    writeTaskCommonMembers(serializer, task);
    writeMember(serializer, "fromDate", task.fromDate);
    writeMember(serializer, "toDate", task.toDate);
    writeMember(serializer, "groupId", task.groupId);
    writeMember(serializer, "groupName", task.groupName);
    writeMember(serializer, "maxAlarms", task.maxAlarms);
    writeMember(serializer, "globalAlarms", task.globalAlarms);
    writeMember(serializer, "ignoreExclusions", task.ignoreExclusions);
    writeMember(serializer, "rules", task.rules);
    writeMember(serializer, "alarmsRaised", task.alarmsRaised);
    writeMember(serializer, "totalAlarms", task.totalAlarms);
    writeMember(serializer, "currentObjectId", task.currentObjectId);
    serializer.endObject();
    return serializer;
}

// The search positions and searchCounter stay out of the JSON; itemsFound is the one count written
// besides the common progress.
ISerializer& operator<<(ISerializer& serializer, const SearchTaskInfo& task) {
    serializer.beginObject();
    writeTaskCommonMembers(serializer, task);
    writeMember(serializer, "fromDate", task.fromDate);
    writeMember(serializer, "toDate", task.toDate);
    writeMember(serializer, "groupId", task.groupId);
    writeMember(serializer, "query", task.query);
    writeMember(serializer, "itemsFound", task.itemsFound);
    writeMember(serializer, "flags", task.flags);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const TestTaskInfo& task) {
    serializer.beginObject();
    writeTaskCommonMembers(serializer, task);
    serializer.endObject();
    return serializer;
}

}  // namespace da
