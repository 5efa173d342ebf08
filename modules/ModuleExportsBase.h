#pragma once
// What every typed wrapper of a loaded module's exports shares: the module's manager, pinned
// for the wrapper's lifetime, and the one way to call the module's instance function.
//
// A wrapper holds its manager's read-write lock shared from construction to destruction, so
// the module's instance can be neither replaced nor removed under it (both take the lock
// exclusive and wait for every wrapper to go). A wrapper over a null manager is unavailable
// and never calls anything. Wrappers live on the stack of one operation; they must not
// outlive the modules framework, and a thread that holds one must not load or unload modules.
//
// A lazy wrapper (LazyModuleExportsBase) also unloads its module when it goes. The module's
// instance is closed only once no wrapper holds it any more: the unload waits for the
// exclusive lock, that is for every other holder, and the instance closes when its last
// reference drops there. (Closing it while another wrapper still used it would leave that
// wrapper calling a closed instance.) Therefore never destroy a lazy wrapper on a thread that
// holds another wrapper of the same module.
//
// One thread at a time per wrapper; any number of wrappers of one module on different threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "modules/ModuleEntry.h"
#include "modules/ModuleManager.h"

// A module function's answer below this is success.
inline constexpr std::uint32_t kModuleSuccessBelow = 3000;

inline bool isModuleSuccess(std::int32_t answer) {
    return static_cast<std::uint32_t>(answer) < kModuleSuccessBelow;
}

class ModuleExportsBase {
public:
    using Manager = ModuleManager<QznOsApi::Mutex, QznOsApi::RWLock>;

    // `manager` may be null; otherwise its lock is taken shared (waiting while an install or
    // unload holds it).
    explicit ModuleExportsBase(Manager* manager);
    // The hold travels with the manager; the source is left without one.
    ModuleExportsBase(ModuleExportsBase&& other) noexcept;
    ModuleExportsBase& operator=(ModuleExportsBase&&) = delete;
    ModuleExportsBase(const ModuleExportsBase&) = delete;
    ModuleExportsBase& operator=(const ModuleExportsBase&) = delete;
    virtual ~ModuleExportsBase();

    // A manager is held and its module is loaded.
    bool isAvailable() const;

protected:
    Manager* manager() const { return manager_; }
    // The module's current instance (kept open for as long as the copy lives), or null.
    std::shared_ptr<ModuleServiceInstance> currentInstance() const;

    // Calls the instance function with the code and the arguments (one 8-byte slot each):
    // the answer, or none when no manager is held, the module is not loaded or its instance
    // has no function (then nothing was called).
    template <typename... Args>
    std::optional<std::int32_t> callModule(std::uint32_t code, Args... args) const {
        const std::shared_ptr<ModuleServiceInstance> instance = currentInstance();
        if (!instance || instance->information() == nullptr) {
            return std::nullopt;
        }
        return invokeModuleFunction(reinterpret_cast<ModuleEntryPoint>(instance->information()),
                                    code, args...);
    }
    // The call succeeded: it was made and answered below 3000.
    template <typename... Args>
    bool callSucceeds(std::uint32_t code, Args... args) const {
        const std::optional<std::int32_t> answer = callModule(code, args...);
        return answer && isModuleSuccess(*answer);
    }

private:
    Manager* manager_;
};

// Unloads the manager (when one is set) as it goes.
class ModuleManagerUnloader {
public:
    explicit ModuleManagerUnloader(ModuleExportsBase::Manager* manager) : manager_(manager) {}
    ModuleManagerUnloader(ModuleManagerUnloader&& other) noexcept;
    ModuleManagerUnloader& operator=(ModuleManagerUnloader&&) = delete;
    ModuleManagerUnloader(const ModuleManagerUnloader&) = delete;
    ModuleManagerUnloader& operator=(const ModuleManagerUnloader&) = delete;
    ~ModuleManagerUnloader();

private:
    ModuleExportsBase::Manager* manager_;
};

// The exports of a module that the framework loads on request: loaded while the wrapper lives
// and unloaded when the last wrapper of the module goes. The bases are destroyed in reverse
// order: the shared hold is given back before the unload asks for the exclusive lock.
class LazyModuleExportsBase : public ModuleManagerUnloader, public ModuleExportsBase {
public:
    explicit LazyModuleExportsBase(Manager* manager)
        : ModuleManagerUnloader(manager), ModuleExportsBase(manager) {}
    LazyModuleExportsBase(LazyModuleExportsBase&& other) noexcept = default;
    ~LazyModuleExportsBase() override = default;
};

// A loaded module's or the loader's version.
struct ModuleVersionInfo {
    std::string text;  // UTF-8
    std::uint32_t number = 0;
    std::uint32_t build = 0;
};

// The version of the manager's current instance (function 3022 on the current loader); none
// when the module is not loaded, no loader is current, the loader refused or gave no text. The
// caller holds the manager's lock shared.
std::optional<ModuleVersionInfo> readModuleVersion(ModuleExportsBase::Manager& manager);
// The version of the loader in use: its container's version text, the number that text starts
// with (0 when it starts with no number or the number does not fit 32 bits) and the
// container's build; none when no loader is current or it has no version text.
std::optional<ModuleVersionInfo> readLoaderVersion();
// An update-engine state as its log lines name it: "ready", "preparing", "downloading",
// "updating" (3 to 6), "updated", else "unknown".
std::string_view updaterStateName(int state);
