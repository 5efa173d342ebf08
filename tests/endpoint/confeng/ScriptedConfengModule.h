#pragma once
// A configuration-engine module (module 40) made of ms_abi functions, with a module manager
// that holds its open instance: the wrappers reach it exactly as they reach a loaded engine,
// through the manager's instance function and the current loader's entry point.
//
// It records every request text and answers from a script: a reply text per method name (the
// last one given wins), a null result for any other method. It checks the records it receives (the
// call record's constant words and its empty reply string, the host record) and writes what did not
// match to `recordFaults`. It can refuse calls, throw on a method, refuse the host record or a
// policy, and report a version or none. While one exists, it is the current module (its
// loader answers 3018, 3020, 3021 and 3022); the hooks that were current before come back when
// it goes. Up to four may exist at once, each on the stack of one test.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "legacy/ModuleServiceInstance.h"
#include "legacy/norvjson/Value.h"
#include "modules/ConfengExports.h"
#include "modules/DummyNorvModulesFramework.h"
#include "modules/ModuleManager.h"

namespace confeng_test {

class ScriptedConfengModule;

namespace scripted_engine_detail {

inline constexpr std::size_t kEngineSlots = 4;
inline std::array<std::atomic<ScriptedConfengModule*>, kEngineSlots> engines{};
inline constexpr char16_t kEngineVersionText[] = u"1946.0.12";
inline int engineLoaderContext = 0;

template <std::size_t Slot>
__attribute__((ms_abi)) std::int32_t engineFunction(std::uint32_t code, ...);

inline ModuleEntryPoint engineFunctionOf(std::size_t slot) {
    switch (slot) {
        case 0:
            return &engineFunction<0>;
        case 1:
            return &engineFunction<1>;
        case 2:
            return &engineFunction<2>;
        default:
            return &engineFunction<3>;
    }
}

__attribute__((ms_abi)) inline std::int32_t engineLoaderEntry(std::uint32_t code, ...);

inline const CurrentModuleHooks engineHooks{
    [] {
        return LoadedModule{&engineLoaderContext, &engineLoaderEntry};
    },
    [](const LoadedModule&) {},
    nullptr,
    nullptr,
};

}  // namespace scripted_engine_detail

class ScriptedConfengModule {
public:
    using Manager = ModuleExportsBase::Manager;

    ScriptedConfengModule() : previousHooks_(module_entry_detail::currentModuleHooks.load()) {
        for (std::size_t slot = 0; slot < scripted_engine_detail::kEngineSlots; ++slot) {
            ScriptedConfengModule* empty = nullptr;
            if (scripted_engine_detail::engines[slot].compare_exchange_strong(empty, this)) {
                slot_ = slot;
                break;
            }
        }
        if (slot_ == scripted_engine_detail::kEngineSlots) {
            throw std::logic_error("more scripted engines than slots");
        }
        setCurrentModuleHooks(&scripted_engine_detail::engineHooks);
        load();
    }
    ~ScriptedConfengModule() {
        manager_.unloadInstance();
        setCurrentModuleHooks(previousHooks_);
        scripted_engine_detail::engines[slot_].store(nullptr);
    }
    ScriptedConfengModule(const ScriptedConfengModule&) = delete;
    ScriptedConfengModule& operator=(const ScriptedConfengModule&) = delete;

    Manager& manager() { return manager_; }
    // Opens and installs an instance (when none is).
    void load() {
        if (manager_.currentInstance()) {
            return;
        }
        ModuleServiceInstance instance(ConfengExports::kModuleId, this);
        if (!instance.open(0, nullptr) || !manager_.installInstance(std::move(instance))) {
            throw std::logic_error("the scripted engine did not open");
        }
    }
    // Takes the instance out, as an unload does.
    void unload() { manager_.unloadInstance(); }
    // The instance function as the loader hands it out.
    ModuleEntryPoint instanceFunction() const {
        return scripted_engine_detail::engineFunctionOf(slot_);
    }

    // The "method" member of a request text.
    static std::string methodOf(const std::string& request) {
        return std::string(
            norvjson::value::from_string(request.c_str())["method"].get_string("").view());
    }
    // The request's "params" member.
    static norvjson::value paramsOf(const std::string& request) {
        return norvjson::value::from_string(request.c_str())["params"];
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto& request : requests) {
            names.push_back(methodOf(request));
        }
        return names;
    }

    // What the engine was told by 21500.
    struct HostInfo {
        std::string product;
        std::uint32_t versionMajorMinor = 0;
        std::uint32_t versionBuildRevision = 0;
    };

    // Script.
    std::map<std::string, std::string> replies;
    std::optional<std::uint32_t> version = 2000;
    std::int32_t loadCode = 0;
    std::int32_t initializeAnswer = 0;
    bool refuseCalls = false;
    std::string throwOn;

    // Record.
    std::vector<std::string> requests;
    std::vector<std::pair<std::uint64_t, std::string>> loaded;
    std::vector<HostInfo> hostInfos;
    std::vector<std::uint32_t> otherCalls;  // codes without a script of their own
    std::vector<std::string> recordFaults;
    int closes = 0;

    // The instance function's side.
    std::int32_t onCall(std::uint32_t code, const std::uint64_t* slots) {
        std::lock_guard lock(mutex_);
        switch (code) {
            case 60001:
            case 60006:
                return 0;
            case 21500:
                return onHostInfo(*reinterpret_cast<const HostInfoRecord*>(slots[0]));
            case 21504:
                return onRequest(*reinterpret_cast<ConfengCallRecord*>(slots[0]));
            case 21524:
                loaded.emplace_back(slots[3], std::string(reinterpret_cast<const char*>(slots[0]),
                                                          static_cast<std::uint32_t>(slots[1])));
                if (static_cast<std::uint32_t>(slots[2]) != 0) {
                    recordFaults.push_back("21524 third argument not 0");
                }
                return loadCode;
            default:
                otherCalls.push_back(code);
                return 0;
        }
    }

    // How many argument slots each code carries (reading more would read the caller's frame).
    static int argumentCount(std::uint32_t code) {
        switch (code) {
            case 21524:
                return 4;
            case 60006:
            case 21517:
                return 0;
            default:
                return 1;
        }
    }

    // The loader's side for this engine's instance.
    std::int32_t onVersion(const char16_t** text, std::uint32_t* number, std::uint32_t* build) {
        std::lock_guard lock(mutex_);
        if (build != nullptr) {
            *build = 12;
        }
        if (text == nullptr) {
            return 0;  // the open's configure call, which only wants the build
        }
        if (!version) {
            return 3000;
        }
        *text = scripted_engine_detail::kEngineVersionText;
        if (number != nullptr) {
            *number = *version;
        }
        return 0;
    }
    void onClose() {
        std::lock_guard lock(mutex_);
        ++closes;
    }
    std::size_t slot() const { return slot_; }

private:
    std::int32_t onHostInfo(const HostInfoRecord& record) {
        if (record.first != 1 || record.second != 0 || record.third != 1 || record.fourth != 0) {
            recordFaults.push_back("host record constant words");
        }
        hostInfos.push_back({record.productShortName != nullptr ? record.productShortName : "",
                             record.versionMajorMinor, record.versionBuildRevision});
        return initializeAnswer;
    }

    std::int32_t onRequest(ConfengCallRecord& record) {
        if (record.kind != 2 || record.requestWord != 1 || record.replyWord != 1 ||
            record.last != 0) {
            recordFaults.push_back("call record constant words");
        }
        if (record.reply == nullptr || !record.reply->empty() ||
            record.reply->allocator() != &nstd::module_allocator<void>::m_allocator) {
            recordFaults.push_back("call record reply string");
            return 3001;
        }
        requests.emplace_back(record.request);
        if (refuseCalls) {
            return 3000;
        }
        const std::string method = methodOf(record.request);
        if (method == throwOn) {
            throw std::runtime_error("engine gone");
        }
        const auto found = replies.find(method);
        std::string_view reply = R"({"result": null})";
        if (found != replies.end()) {
            reply = found->second;
        }
        record.reply->append(reply);
        return 0;
    }

    const CurrentModuleHooks* previousHooks_;
    std::size_t slot_ = scripted_engine_detail::kEngineSlots;
    std::mutex mutex_;
    Manager manager_{ConfengExports::kModuleId, nullptr, 0};
};

namespace scripted_engine_detail {

template <std::size_t Slot>
__attribute__((ms_abi)) std::int32_t engineFunction(std::uint32_t code, ...) {
    std::uint64_t slots[4] = {};
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, code);
    for (int index = 0; index < ScriptedConfengModule::argumentCount(code); ++index) {
        slots[index] = __builtin_va_arg(arguments, std::uint64_t);
    }
    __builtin_ms_va_end(arguments);
    ScriptedConfengModule* engine = engines[Slot].load();
    return engine != nullptr ? engine->onCall(code, slots) : 7015;
}

__attribute__((ms_abi)) inline std::int32_t engineLoaderEntry(std::uint32_t code, ...) {
    std::uint64_t slots[6] = {};
    const int count = code == 3018 ? 6 : code == 3021 ? 2 : code == 3022 ? 4 : 1;
    __builtin_ms_va_list arguments;
    __builtin_ms_va_start(arguments, code);
    for (int index = 0; index < count; ++index) {
        slots[index] = __builtin_va_arg(arguments, std::uint64_t);
    }
    __builtin_ms_va_end(arguments);
    switch (code) {
        case 3018:  // service, reserved, flags, parameter, context, out handle
            *reinterpret_cast<void**>(slots[5]) = reinterpret_cast<void*>(slots[4]);
            return 0;
        case 3021: {  // handle, out instance function
            auto* engine = reinterpret_cast<ScriptedConfengModule*>(slots[0]);
            *reinterpret_cast<ModuleEntryPoint*>(slots[1]) = engine->instanceFunction();
            return 0;
        }
        case 3022: {  // handle, out text, out number, out build, ...
            auto* engine = reinterpret_cast<ScriptedConfengModule*>(slots[0]);
            if (engine == nullptr) {
                return 7010;
            }
            return engine->onVersion(reinterpret_cast<const char16_t**>(slots[1]),
                                     reinterpret_cast<std::uint32_t*>(slots[2]),
                                     reinterpret_cast<std::uint32_t*>(slots[3]));
        }
        case 3020:
            reinterpret_cast<ScriptedConfengModule*>(slots[0])->onClose();
            return 0;
        default:
            return 7000;
    }
}

}  // namespace scripted_engine_detail

// A framework that finds only the configuration engine (or nothing without one).
class ConfengOnlyFramework : public DummyNorvModulesFramework {
public:
    explicit ConfengOnlyFramework(ScriptedConfengModule* engine) : engine_(engine) {}
    bool loadModules() override { return engine_ != nullptr; }
    Manager* findModuleManager(int moduleId) override {
        return engine_ != nullptr && moduleId == ConfengExports::kModuleId ? &engine_->manager()
                                                                           : nullptr;
    }

private:
    ScriptedConfengModule* engine_;
};

}  // namespace confeng_test
