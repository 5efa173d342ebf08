#pragma once
// Shared by the tests of the component lists, the update selection and the folder scans:
// version files written by python3's configparser (no blanks around "=", as the servers write
// them) and component records built field by field.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "legacy/platform/OsLocks.h"
#include "legacy/text/IniFile.h"
#include "support/PythonOracle.h"
#include "update/engine/ComponentLists.h"

namespace update_lists_test {

// A version file in the process-wide ini cache, dropped from the cache when it goes.
class CachedVersionFile {
public:
    CachedVersionFile() = default;
    explicit CachedVersionFile(std::string path) : path_(std::move(path)) {}
    CachedVersionFile(CachedVersionFile&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    CachedVersionFile& operator=(CachedVersionFile&& other) noexcept {
        std::swap(path_, other.path_);
        return *this;
    }
    ~CachedVersionFile() {
        if (path_.empty())
            return;
        OsMutexLock(IniCacheMutex);
        IniFileCacheRemove(path_.c_str());
        OsMutexUnlock(IniCacheMutex);
    }
    const char* c_str() const { return path_.c_str(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// `sections` is a Python dict literal of dicts: {'NAME': {'key': 'value'}, ...}.
inline CachedVersionFile writeVersionFile(const std::filesystem::path& path,
                                          const std::string& sections) {
    test_support::runPython(
        "import configparser\n"
        "c = configparser.ConfigParser(interpolation=None)\n"
        "c.optionxform = str\n"
        "c.read_dict(" +
        sections +
        ")\n"
        "c.write(open(r'''" +
        path.string() + "''', 'w'), space_around_delimiters=False)\n");
    OsMutexLock(IniCacheMutex);
    IniFileCacheRemove(path.c_str());
    OsMutexUnlock(IniCacheMutex);
    return CachedVersionFile(path.string());
}

struct EntryFields {
    const char* type = "em001";
    std::int32_t platform = 1;
    std::int32_t level = 0;
    std::int32_t base = -1;
    std::uint64_t build = 0;
    std::int32_t size = 0;
    std::uint32_t flags = 0;
    std::int32_t category = kCategoryEngine;
    std::int32_t prefixKind = kPrefixNone;
    const char* name = "";
    const char* file = "";
};

inline _COMPONENT_INFO entry(const EntryFields& f) {
    _COMPONENT_INFO e;
    std::memset(&e, 0, sizeof(e));
    std::snprintf(e.type, sizeof(e.type), "%s", f.type);
    std::snprintf(e.name, sizeof(e.name), "%s", f.name);
    std::snprintf(e.file, sizeof(e.file), "%s", f.file);
    e.platform = f.platform;
    e.level = f.level;
    e.base = f.base;
    e.build = f.build;
    e.size = f.size;
    e.flags = f.flags;
    e.categoryKind = f.category;
    e.prefixKind = f.prefixKind;
    return e;
}

inline _INSTALLED_COMPONENT_INFO installedModule(const char* type, std::int32_t platform,
                                                 std::uint64_t build) {
    _INSTALLED_COMPONENT_INFO m{};
    std::snprintf(m.type, sizeof(m.type), "%s", type);
    m.platform = platform;
    m.build = build;
    m.categoryKind = kCategoryEngine;
    return m;
}

}  // namespace update_lists_test
