#pragma once
// The agent's handle to one instance of a service that the loaded module container exports.
//
// An instance is opened through the current module's entry point (modules/ModuleEntry.h):
// created (function 3018) for a service id with the caller's flags, parameter and context,
// then asked for its information (3021) and configured (3022), which fills the option word.
// Opening pins the current module; the object keeps that reference until close, so that the
// module cannot be unloaded under an open instance. The object owns the instance and the
// reference: the destructor closes and releases both. Moving transfers them and leaves the
// source closed and without a module.
//
// Not synchronised: one thread uses an object at a time.

#include <cstdint>

#include "modules/ModuleEntry.h"

class ModuleServiceInstance {
public:
    ModuleServiceInstance(std::int32_t serviceId, void* context);
    ~ModuleServiceInstance();
    ModuleServiceInstance(ModuleServiceInstance&& other) noexcept;
    ModuleServiceInstance& operator=(ModuleServiceInstance&& other) noexcept;
    ModuleServiceInstance(const ModuleServiceInstance&) = delete;
    ModuleServiceInstance& operator=(const ModuleServiceInstance&) = delete;

    // Closes an open instance first, takes the current module when none is held, and creates
    // the instance. False when no module is loaded (last result 5000) or the module refused
    // (its answer is the last result).
    bool open(std::uint32_t flags, void* parameter);
    // Closes the instance and gives the module back.
    void close();
    // Closes the instance and keeps the module for a later open.
    void closeInstance();

    bool isOpen() const { return handle_ != nullptr; }
    // The loaded module this object holds (empty when none), for further calls on the instance.
    const LoadedModule& module() const { return module_; }
    void* handle() const { return handle_; }
    void* information() const { return information_; }
    std::int32_t serviceId() const { return serviceId_; }
    void* context() const { return context_; }
    std::uint32_t optionWord() const { return optionWord_; }
    std::int32_t lastResult() const { return lastResult_; }

private:
    void releaseModule();

    LoadedModule module_;
    void* handle_ = nullptr;
    void* information_ = nullptr;
    std::int32_t serviceId_;
    void* context_;
    std::uint32_t optionWord_ = 0;
    std::int32_t lastResult_ = 0;
};
