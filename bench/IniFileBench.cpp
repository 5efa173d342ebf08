// Version files as the update engine reads them: parsed into a CIniFile, then read through the
// engine's own readers, which look every section's keys up by name. Files of 1,000, 10,000
// and 100,000 sections of seven keys (a component record each, every tenth a library), and
// one section of 100,000 keys read key by key. Each row's time should grow with the file:
// about ten times from 10,000 to 100,000.
//
// The read row runs ReadMain (every section's record read, one type installed, so the list
// stays short) and MergeMain over the libraries (each tenth section's record appended to the
// list). Lookups once scanned the file's sections, and a parse scanned the section's keys for
// each new key, which made both rows grow with the square of the size.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "legacy/platform/OsLocks.h"
#include "legacy/text/IniFile.h"
#include "support/PythonOracle.h"
#include "update/engine/ComponentLists.h"

namespace {

std::string iniBenchSectionName(int i) {
    std::string name = std::to_string(i);
    return "em" + std::string(name.size() < 6 ? 6 - name.size() : 0, '0') + name;
}

// A file of `sections` component records of seven keys each.
std::string iniBenchSectionsText(int sections) {
    std::string text;
    for (int i = 0; i < sections; ++i) {
        const std::string name = iniBenchSectionName(i);
        text += "[" + name + "]\r\ncategory=" + (i % 10 == 0 ? "dll" : "engine") +
                "\r\nplatform=x64\r\ntype=" + name + "\r\nbuild=" + std::to_string(i + 1) +
                "\r\nlevel=1\r\nbase=" + std::to_string(i) + "\r\nfile=" + name + ".nup\r\n";
    }
    return text;
}

// One section of `keys` keys.
std::string iniBenchKeysText(int keys) {
    std::string text = "[loader64]\r\n";
    for (int i = 0; i < keys; ++i) {
        text += "x" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
    }
    return text;
}

// A file written once per size, dropped from the process's ini cache when it goes.
class IniBenchFile {
public:
    explicit IniBenchFile(const std::string& text) : path_((dir_.path() / "bench.ver").string()) {
        test_support::writeFile(path_, text);
        bytes_ = static_cast<std::int64_t>(text.size());
    }
    IniBenchFile(const IniBenchFile&) = delete;
    IniBenchFile& operator=(const IniBenchFile&) = delete;
    ~IniBenchFile() {
        OsMutexLock(IniCacheMutex);
        IniFileCacheRemove(path_.c_str());
        OsMutexUnlock(IniCacheMutex);
    }
    const char* path() const { return path_.c_str(); }
    std::int64_t bytes() const { return bytes_; }

private:
    test_support::TempDir dir_;
    std::string path_;
    std::int64_t bytes_ = 0;
};

void IniVersionFileParse(benchmark::State& state) {
    const int sections = static_cast<int>(state.range(0));
    const IniBenchFile file(iniBenchSectionsText(sections));
    for (auto _ : state) {
        CIniFile parsed(file.path());
        if (parsed.GetSectionCount() != static_cast<std::size_t>(sections)) {
            state.SkipWithError("the file did not parse whole");
        }
        benchmark::DoNotOptimize(parsed.GetSectionCount());
    }
    state.SetBytesProcessed(state.iterations() * file.bytes());
}
BENCHMARK(IniVersionFileParse)
    ->ArgName("sections")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void IniVersionFileRead(benchmark::State& state) {
    const int sections = static_cast<int>(state.range(0));
    const IniBenchFile file(iniBenchSectionsText(sections));
    CInstalledList installed;
    _INSTALLED_COMPONENT_INFO module{};
    std::snprintf(module.type, sizeof module.type, "%s", iniBenchSectionName(1).c_str());
    module.platform = 1;  // x64
    module.categoryKind = kCategoryEngine;
    installed.push_back(module);
    OsMutexLock(IniCacheMutex);
    const CIniFile* cached = IniFileCacheGet(file.path());
    const bool loaded = cached != nullptr && cached->IsLoaded();
    OsMutexUnlock(IniCacheMutex);
    if (!loaded) {
        state.SkipWithError("the file did not parse");
    }
    for (auto _ : state) {
        ZIdoduvList main;
        CListBase libraries;
        if (ReadMain(main, file.path(), installed, nullptr) != 1 ||
            MergeMain(libraries, file.path(), kCategoryDll) !=
                static_cast<std::size_t>(sections / 10)) {
            state.SkipWithError("the readers did not take what the file holds");
        }
        benchmark::DoNotOptimize(libraries.data());
    }
    state.SetItemsProcessed(state.iterations() * sections);
}
BENCHMARK(IniVersionFileRead)
    ->ArgName("sections")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void IniLongSectionParse(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const IniBenchFile file(iniBenchKeysText(keys));
    for (auto _ : state) {
        CIniFile parsed(file.path());
        const CIniSection* section = parsed.GetSection(0);
        if (section == nullptr || section->GetCount() != static_cast<std::size_t>(keys)) {
            state.SkipWithError("the section did not parse whole");
        }
        benchmark::DoNotOptimize(section);
    }
    state.SetBytesProcessed(state.iterations() * file.bytes());
}
BENCHMARK(IniLongSectionParse)->ArgName("keys")->Arg(100000)->Unit(benchmark::kMillisecond);

void IniLongSectionRead(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const IniBenchFile file(iniBenchKeysText(keys));
    const CIniFile parsed(file.path());
    std::vector<std::string> names;
    for (int i = 0; i < keys; ++i) {
        names.push_back("X" + std::to_string(i));
    }
    for (auto _ : state) {
        std::size_t found = 0;
        for (const std::string& name : names) {
            found += parsed.GetValue("LOADER64", name.c_str(), nullptr) != nullptr;
        }
        if (found != names.size()) {
            state.SkipWithError("a key was not found");
        }
    }
    state.SetItemsProcessed(state.iterations() * keys);
}
BENCHMARK(IniLongSectionRead)->ArgName("keys")->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
