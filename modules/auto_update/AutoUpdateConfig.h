#pragma once
// The settings of the agent's self-update: what a handler needs to make its update-engine
// instance, and what the periodic check works with. Plain values, copied into every task and
// handler, so a policy change never alters a check that has already begun.

#include <filesystem>
#include <string>

namespace auto_update {

struct HandlerConfig {
    std::wstring repositoryUrl = L"AUTOSELECT";  // empty: the engine chooses
    std::filesystem::path workingFolder;         // the engine's data folder ("AutoUpdate")
    std::filesystem::path modulesFolder;
};

struct AutoUpdateConfig {
    HandlerConfig handler;
    std::wstring upToVersion;  // empty: no upper limit

    // Texts code unit by code unit, folders as paths.
    friend bool operator==(const AutoUpdateConfig& a, const AutoUpdateConfig& b) {
        return a.handler.repositoryUrl == b.handler.repositoryUrl &&
               a.handler.workingFolder == b.handler.workingFolder &&
               a.handler.modulesFolder == b.handler.modulesFolder && a.upToVersion == b.upToVersion;
    }
};

}  // namespace auto_update
