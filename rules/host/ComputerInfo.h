#pragma once
// The computer's place in the server's group tree as the control channel carries it: the
// names of the groups above the computer, from its own group up to the root, and its tags.
//
// JSON form: an object with "computerGroups" and "computerTags", each an array of strings;
// reading requires both. Text form (log lines): "Hierarchy/Tags <groups joined by '/'>,
// <tags joined by ','>". A plain value.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/JsonValue.h"

class IGroupsManager;

struct ComputerInfo {
    std::vector<std::string> computerGroups;
    std::vector<std::string> computerTags;

    friend bool operator==(const ComputerInfo&, const ComputerInfo&) = default;

    // Throws JsonParserError for a missing member, a member that is no array or an element
    // that is no string.
    static ComputerInfo fromJson(const JsonObject& object) {
        return ComputerInfo{stringsOf(object, "computerGroups"), stringsOf(object, "computerTags")};
    }

    // The groups above `machineId`'s node, its own group first, and `tags` when given, else
    // the manager's tags of the machine in their order. Throws std::runtime_error "Could not
    // find the group" when the manager has no node for the id. Defined by the rules host:
    // link norvs_rules_host to call it.
    static ComputerInfo fromIGroupsManager(IGroupsManager* manager, int machineId,
                                           const std::optional<std::vector<std::string>>& tags);

    std::string toString() const {
        return fmt::format("Hierarchy/Tags {}, {}", fmt::join(computerGroups, "/"),
                           fmt::join(computerTags, ","));
    }

private:
    static std::vector<std::string> stringsOf(const JsonObject& object, const char* name) {
        const auto member = object.get(name);
        const JsonArray* array = member->asArray();
        std::vector<std::string> strings;
        strings.reserve(array->size());
        for (const auto& element : *array) {
            strings.push_back(element->asString());
        }
        return strings;
    }
};
