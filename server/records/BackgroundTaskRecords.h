#pragma once
// The server's background tasks held in memory: one class per kind of task under the abstract
// BackgroundTaskInfo, and a visitor that dispatches on the kind. Tasks live on the heap and
// travel as std::unique_ptr<BackgroundTaskInfo>; destroying one through the base destroys all
// of it. The task runners set the states, counters and positions; this layer stores and reads
// them back unchanged. Plain values otherwise: no shared state.
//
// The rule-matching, search and test tasks have JSON writers; a resolve-exclusions task has
// none.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

class ISerializer;

namespace da {

enum class BackgroundTaskType : std::int32_t {
    RuleMatching = 1,
    Search = 2,
    Test = 3,
    ResolveExclusions = 4,
};

// The task's life state; the runners give the values their meaning, but for Deleted.
enum class BackgroundTaskState : std::int32_t {
    Deleted = 5,
};

class BackgroundTaskVisitor;

class BackgroundTaskInfo {
public:
    virtual ~BackgroundTaskInfo() = default;
    // Calls the visitor's operation for this task's kind with this task.
    virtual void accept(BackgroundTaskVisitor& visitor) const = 0;

    // -1 until the database assigns one.
    std::int32_t id = -1;
    BackgroundTaskType type;
    std::string name;
    BackgroundTaskState state{0};
    std::string creatorName;
    boost::uuids::uuid creatorUuid{};
    // Zero-filled when unset.
    std::tm created{};
    // Stored as a comment on the task when it is created.
    std::string comment;
    // Percent.
    std::uint32_t progress = 0;

protected:
    explicit BackgroundTaskInfo(BackgroundTaskType kind) : type(kind) {}
    BackgroundTaskInfo(const BackgroundTaskInfo&) = default;
    BackgroundTaskInfo& operator=(const BackgroundTaskInfo&) = default;
};

class TestTaskInfo final : public BackgroundTaskInfo {
public:
    TestTaskInfo() : BackgroundTaskInfo(BackgroundTaskType::Test) {}
    void accept(BackgroundTaskVisitor& visitor) const override;
};

// Matches the stored data of a period against rules.
class RuleMatchingTaskInfo final : public BackgroundTaskInfo {
public:
    RuleMatchingTaskInfo() : BackgroundTaskInfo(BackgroundTaskType::RuleMatching) {}
    void accept(BackgroundTaskVisitor& visitor) const override;

    std::tm fromDate{};
    std::tm toDate{};
    std::int32_t groupId = 0;
    std::uint32_t maxAlarms = 100;
    bool globalAlarms = false;
    // Written with the task when it is created.
    std::vector<std::int32_t> storedRules;
    bool ignoreExclusions = false;
    // As read back from the database.
    std::vector<std::int32_t> rules;
    std::string groupName;
    std::uint32_t alarmsRaised = 0;
    std::uint32_t totalAlarms = 0;
    std::int64_t currentObjectId = 0;
    std::int64_t objectPosition2 = 0;
    std::int64_t objectPosition1 = 0;

    // The eighteen members of the JSON form, times by their calendar fields.
    friend bool operator==(const RuleMatchingTaskInfo& a, const RuleMatchingTaskInfo& b);
};

class SearchTaskInfo final : public BackgroundTaskInfo {
public:
    SearchTaskInfo() : BackgroundTaskInfo(BackgroundTaskType::Search) {}
    void accept(BackgroundTaskVisitor& visitor) const override;

    std::optional<std::tm> fromDate;
    std::optional<std::tm> toDate;
    std::int32_t groupId = 0;
    std::string query;
    std::int64_t searchPosition1 = 0;
    std::int64_t searchPosition2 = 0;
    std::int64_t searchPosition3 = 0;
    std::int32_t searchCounter = 0;
    std::uint32_t itemsFound = 0;
    std::uint16_t flags = 0;
};

// Resolves the alarms that an exclusion covers.
class ResolveExclusionsTaskInfo final : public BackgroundTaskInfo {
public:
    ResolveExclusionsTaskInfo() : BackgroundTaskInfo(BackgroundTaskType::ResolveExclusions) {}
    void accept(BackgroundTaskVisitor& visitor) const override;

    std::int32_t exclusionId = 0;
    std::int32_t resolveCounter1 = 0;
    std::int32_t resolveCounter2 = 0;
    std::int32_t resolveCounter3 = 0;
    std::set<std::int32_t> ruleFamilies;
    std::vector<std::int32_t> targets;
};

class BackgroundTaskVisitor {
public:
    virtual ~BackgroundTaskVisitor() = default;
    virtual void visit(const TestTaskInfo& task) = 0;
    virtual void visit(const RuleMatchingTaskInfo& task) = 0;
    virtual void visit(const SearchTaskInfo& task) = 0;
    virtual void visit(const ResolveExclusionsTaskInfo& task) = 0;
};

// Each opens with the common "id", "type", "name", "state", "creatorName", "created",
// "progress".
ISerializer& operator<<(ISerializer& serializer, const RuleMatchingTaskInfo& task);
ISerializer& operator<<(ISerializer& serializer, const SearchTaskInfo& task);
ISerializer& operator<<(ISerializer& serializer, const TestTaskInfo& task);

}  // namespace da
