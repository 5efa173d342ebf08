#include "endpoint/framework/PluginIds.h"

#include <cstring>
#include <map>

namespace {

struct PluginRow {
    const char* name;
    std::uint32_t id;
};

constexpr PluginRow kPluginRows[] = {
#define PLUGIN_ROW(name, id) {#name, id},
#include "endpoint/framework/PluginIds.def"
#undef PLUGIN_ROW
};

struct PluginNameLess {
    bool operator()(const char* left, const char* right) const {
        return std::strcmp(left, right) < 0;
    }
};

struct PluginMaps {
    std::map<std::uint32_t, const char*> byId;
    std::map<const char*, std::uint32_t, PluginNameLess> byName;

    PluginMaps() {
        for (const PluginRow& row : kPluginRows) {
            byId.try_emplace(row.id, row.name);
            byName.try_emplace(row.name, row.id);
        }
    }
};

// Built on first use, which no start-up order can get ahead of.
const PluginMaps& pluginMaps() {
    static const PluginMaps maps;
    return maps;
}

}  // namespace

std::uint32_t pluginIdFromName(const char* name, std::uint32_t defaultId) {
    if (name == nullptr) {
        return defaultId;
    }
    const auto& byName = pluginMaps().byName;
    const auto found = byName.find(name);
    return found != byName.end() ? found->second : defaultId;
}

const char* pluginNameFromId(std::uint32_t id, const char* defaultName) {
    const auto& byId = pluginMaps().byId;
    const auto found = byId.find(id);
    return found != byId.end() ? found->second : defaultName;
}
