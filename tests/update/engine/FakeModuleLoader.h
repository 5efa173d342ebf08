#pragma once
// A host that answers the engine's loader requests (state callback codes 28 and 29, and 19
// for the wanted groups) with a fake module loader over trivial containers: a container is a
// text file "FAKECONTAINER name=<module> version=<text> build=<n> number=<n> platform=<n>"
// (a missing key is reported missing). A patch is a text file "FAKEPATCH " followed by the
// container it makes; applying it needs a container as its base. The loader counts what it
// opened, closed, handed out and was given back, so a test sees that nothing leaks, and keeps
// the flags of every patch it applied. A pico file is "PICO <id> <number>" (function 3042).

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "legacy/TextConversion.h"
#include "update/engine/ModuleLoaderCalls.h"
#include "update/engine/UpdaterSettings.h"

namespace fake_loader {

struct Counters {
    int opened = 0;
    int closed = 0;
    int acquired = 0;
    int released = 0;
    bool refuseAcquire = false;
    std::int32_t applyFailure = 0;  // the apply entry's answer instead of patching, when set
    std::vector<std::uint64_t> patchFlags;
    std::vector<std::string> openedFolders;  // by code 26
    std::string groups;                      // the answer to code 19
};

inline Counters& counters() {
    static Counters value;
    return value;
}

struct OpenContainer {
    std::u16string name;
    std::u16string version;
    bool hasName = false;
    bool hasVersion = false;
    std::uint32_t build = 0;
    std::uint32_t number = 0;
    std::int32_t platform = 0;
};

inline OpenContainer* parseContainer(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string word;
    if (!(in >> word) || word != "FAKECONTAINER")
        return nullptr;
    auto* open = new OpenContainer;
    while (in >> word) {
        const std::size_t equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        if (key == "name")
            open->name = Utf8ToUtf16String(value.c_str()), open->hasName = true;
        else if (key == "version")
            open->version = Utf8ToUtf16String(value.c_str()), open->hasVersion = true;
        else if (key == "build")
            open->build = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "number")
            open->number = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "platform")
            open->platform = std::stoi(value);
    }
    return open;
}

inline std::string wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 0, 7003 when a file cannot be read or written, 6911 when base or patch are of another kind.
inline std::int32_t applyFakePatch(const std::string& base, const std::string& patch,
                                   const std::string& output) {
    const std::string from = wholeFile(base);
    const std::string step = wholeFile(patch);
    constexpr char kPatch[] = "FAKEPATCH ";
    if (from.rfind("FAKECONTAINER", 0) != 0 || step.rfind(kPatch, 0) != 0)
        return 6911;
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << step.substr(sizeof kPatch - 1);
    return out.good() ? 0 : 7003;
}

__attribute__((ms_abi)) inline std::int32_t loaderEntry(std::uint32_t code, ...) {
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, code);
    std::int32_t result = 7000;
    if (code == loader_call::kLoaderOpenContainer) {
        const auto* path = __builtin_va_arg(args, const char16_t*);
        const auto flags = __builtin_va_arg(args, std::uint64_t);
        auto** handle = __builtin_va_arg(args, void**);
        OpenContainer* open = flags == loader_call::kOpenForInformation
                                  ? parseContainer(Utf16ToUtf8String(path))
                                  : nullptr;
        if (open != nullptr) {
            ++counters().opened;
            *handle = open;
            result = 0;
        } else {
            result = 6000;
        }
    } else if (code == loader_call::kLoaderCloseContainer) {
        delete __builtin_va_arg(args, OpenContainer*);
        ++counters().closed;
        result = 0;
    } else if (code == loader_call::kLoaderContainerInfo) {
        auto* open = __builtin_va_arg(args, OpenContainer*);
        *__builtin_va_arg(args, std::uint32_t*) = open->number;
        *__builtin_va_arg(args, std::int32_t*) = open->platform;
        *__builtin_va_arg(args, const char16_t**) = open->hasName ? open->name.c_str() : nullptr;
        result = 0;
    } else if (code == loader_call::kLoaderApplyUpdate) {
        const std::string base = Utf16ToUtf8String(__builtin_va_arg(args, const char16_t*));
        const std::string patch = Utf16ToUtf8String(__builtin_va_arg(args, const char16_t*));
        const std::string output = Utf16ToUtf8String(__builtin_va_arg(args, const char16_t*));
        counters().patchFlags.push_back(__builtin_va_arg(args, std::uint64_t));
        result = counters().applyFailure != 0 ? counters().applyFailure
                                              : applyFakePatch(base, patch, output);
    } else if (code == 3042) {
        std::ifstream in(Utf16ToUtf8String(__builtin_va_arg(args, const char16_t*)));
        auto* id = __builtin_va_arg(args, std::uint32_t*);
        auto* number = __builtin_va_arg(args, std::uint32_t*);
        std::string word;
        result = in >> word >> *id >> *number && word == "PICO" ? 0 : 6000;
    } else if (code == loader_call::kLoaderModuleInfo) {
        auto* open = __builtin_va_arg(args, OpenContainer*);
        *__builtin_va_arg(args, const char16_t**) =
            open->hasVersion ? open->version.c_str() : nullptr;
        *__builtin_va_arg(args, std::uint32_t*) = open->number;
        *__builtin_va_arg(args, std::uint32_t*) = open->build;
        result = 0;
    }
    __builtin_ms_va_end(args);
    return result;
}

inline std::int64_t hostCallback(std::uint32_t code, void* payload, std::uintptr_t) {
    switch (code) {
        case updater_callback::kAcquireLoader:
            if (counters().refuseAcquire)
                return 0x4002;
            ++counters().acquired;
            *static_cast<LoadedModule*>(payload) = LoadedModule{&counters(), &loaderEntry};
            return 0;
        case updater_callback::kReleaseLoader:
        case updater_callback::kCloseModuleContainer:
            ++counters().released;
            return 0;
        case updater_callback::kOpenModuleContainer: {
            auto* open = static_cast<UpdaterOpenContainerPayload*>(payload);
            counters().openedFolders.push_back(Utf16ToUtf8String(open->path));
            ++counters().acquired;
            *open->result = LoadedModule{&counters(), &loaderEntry};
            return 0;
        }
        case updater_callback::kModuleGroups:
            std::snprintf(static_cast<char*>(payload), 512, "%s", counters().groups.c_str());
            return 0;
        default:
            return 0;
    }
}

// Settings whose callback is the fake host; the counters start at zero.
inline UPDATER_SETTINGS hostSettings() {
    counters() = Counters{};
    UPDATER_SETTINGS settings{};
    settings.stateCallback = &hostCallback;
    return settings;
}

inline LoadedModule loader() {
    return LoadedModule{&counters(), &loaderEntry};
}

inline std::string containerText(const std::string& name, std::uint32_t build,
                                 std::uint32_t number = 1, std::int32_t platform = 1,
                                 const char* version = "1.0.0.1") {
    std::ostringstream text;
    text << "FAKECONTAINER name=" << name << " build=" << build << " number=" << number
         << " platform=" << platform;
    if (version != nullptr)
        text << " version=" << version;
    return text.str();
}

}  // namespace fake_loader
