/*
 * Serves group, tag and machine lookups from one node, one tag set and one machine record held in
 * memory. The constructor fills the machine record and loads the configured lists through update,
 * the one place that replaces node and tags. What update persists is written by configuredListText
 * and read back by configuredList at the next construction, so the two must keep to the same text
 * form.
 */
#include "rules/host/RulesEvaluationDummyGroupsManager.h"

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "endpoint/IMachineStateManager.h"
#include "server/groups/DummyNodeFromNodeInfo.h"

namespace {

constexpr const wchar_t* kComputerGroupsSetting = L"Agent.ComputerGroups";
constexpr const wchar_t* kComputerTagsSetting = L"Agent.ComputerTags";

// The elements of a JSON array of strings without the brackets.
std::wstring configuredListText(const std::vector<std::string>& list) {
    // Groups Sales and Berlin serialize to ["Sales","Berlin"] and are stored as "Sales","Berlin",
    // quotes included. An empty list gives "[]", whose two characters are both cut off, leaving an
    // empty text.
    JsonSerializer serializer(true, "");
    serializer.beginArray();
    for (const auto& element : list) {
        serializer.nextElement();
        serializer.value(std::string_view(element));
    }
    serializer.endArray();
    const std::string text = serializer.str();
    return utils::utf8ToWide(text.substr(1, text.size() - 2));
}

std::vector<std::string> configuredList(const ConfigurationManager& configuration,
                                        const wchar_t* setting) {
    const std::string text = utils::wideToUtf8(configuration.getString(setting, L""));
    try {
        // Putting the brackets back makes a missing setting "[]", which is simply an empty list.
        // The list is local to the try, so a parser error at a later element also discards those
        // already read.
        const auto array = parseJsonText("[" + text + "]", true);
        std::vector<std::string> list;
        for (const auto& element : *array->asArray()) {
            list.push_back(element->asString());
        }
        return list;
    } catch (const JsonParserError&) {
        return {};
    }
}

}  // namespace

// The machine record is written only here, before another thread can hold the object, which is why
// getMachineData reads it without the lock.
RulesEvaluationDummyGroupsManager::RulesEvaluationDummyGroupsManager(
    ConfigurationManager* configuration, IMachineStateManager* machineStateManager,
    const OsVersionReader& readOsVersion)
    : configuration_(configuration), machineStateManager_(machineStateManager) {
    // What the machine-data functions answer on this platform.
    machineInfo_.osVersion = readOsVersion();
    machineInfo_.osFamily = 1;
    machineInfo_.osArchitecture = 1;
    machineInfo_.osIsServer = false;
    update(ComputerInfo{configuredList(*configuration_, kComputerGroupsSetting),
                        configuredList(*configuration_, kComputerTagsSetting)},
           false);
}

RulesEvaluationDummyGroupsManager::~RulesEvaluationDummyGroupsManager() = default;

void RulesEvaluationDummyGroupsManager::update(const ComputerInfo& info, bool persist) {
    // Tags are stored in the case they came in; lower-casing happens below and is repeated when
    // the constructor loads them.
    if (persist) {
        configuration_->setPolicyValue(kComputerGroupsSetting,
                                       configuredListText(info.computerGroups));
        configuration_->setPolicyValue(kComputerTagsSetting, configuredListText(info.computerTags));
    }
    std::shared_ptr<INode> node =
        makeNodeFromNodeInfo(machineStateManager_->getMachineInfo(), info.computerGroups);
    std::set<std::wstring> tags;
    for (const auto& tag : info.computerTags) {
        tags.insert(utils::toLower(utils::utf8ToWide(tag)));
    }
    {
        std::lock_guard lock(mutex_);
        // The swaps leave the old chain and tags in the locals declared outside this block, so
        // they are released after the lock is.
        computerNode_.swap(node);
        tags_.swap(tags);
        generation_.fetch_add(1, std::memory_order_release);
    }
}

// Read this before the node. A reader that took the chain of generation 4, then read 5 after an
// update, would take the old chain for the current one.
std::optional<std::uint64_t> RulesEvaluationDummyGroupsManager::changeGeneration() const {
    return generation_.load(std::memory_order_acquire);
}

// Must be called without mutex_ held, because the lookups made on this object take it themselves
// and std::mutex is not recursive.
ComputerInfo RulesEvaluationDummyGroupsManager::getComputerInfo() {
    return ComputerInfo::fromIGroupsManager(this, 0, std::nullopt);
}

std::shared_ptr<INode> RulesEvaluationDummyGroupsManager::computerNode() {
    std::lock_guard lock(mutex_);
    return computerNode_;
}

// Gives the computer's own node, not the topmost group of its chain.
std::shared_ptr<INode> RulesEvaluationDummyGroupsManager::getRoot() {
    return computerNode();
}

std::shared_ptr<INode> RulesEvaluationDummyGroupsManager::getGroupById(int /*id*/) {
    return computerNode();
}

std::shared_ptr<INode> RulesEvaluationDummyGroupsManager::getGroupByUuid(
    const NodeInfo::Uuid& /*uuid*/) {
    return computerNode();
}

std::vector<std::shared_ptr<INode>> RulesEvaluationDummyGroupsManager::getMachines(
    const NodeInfo& /*info*/) {
    return {computerNode()};
}

std::optional<da::GroupMachineInfo> RulesEvaluationDummyGroupsManager::getMachineData(int /*id*/) {
    return machineInfo_;
}

void RulesEvaluationDummyGroupsManager::setMachineData(int /*id*/,
                                                       const da::GroupMachineInfo& /*data*/) {}

// The result is a copy and holds a set even when there are no tags; it is never nullopt.
std::optional<std::set<std::wstring>> RulesEvaluationDummyGroupsManager::getComputerTags(
    int /*id*/) {
    std::lock_guard lock(mutex_);
    return tags_;
}

// Does nothing, so merging cannot bring in a second computer, and the count of created groups
// below stays 0.
void RulesEvaluationDummyGroupsManager::merge(IGroupsManager& /*source*/,
                                              bool /*renameComputers*/) {}

std::uint64_t RulesEvaluationDummyGroupsManager::getCreatedGroupsCount() {
    return 0;
}

void RulesEvaluationDummyGroupsManager::synchronize() {}

// Under the lock like every other lookup: `update` may swap the node at the same time.
std::shared_ptr<INode> RulesEvaluationDummyGroupsManager::getMachine(
    const NodeInfo& /*info*/, EClientConnectionInfo /*connection*/) {
    return computerNode();
}
