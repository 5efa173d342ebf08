#include "legacy/ModuleServiceInstance.h"

#include <utility>

#include "legacy/HostResultCodes.h"

ModuleServiceInstance::ModuleServiceInstance(std::int32_t serviceId, void* context)
    : serviceId_(serviceId), context_(context) {}

ModuleServiceInstance::~ModuleServiceInstance() {
    close();
}

ModuleServiceInstance::ModuleServiceInstance(ModuleServiceInstance&& other) noexcept
    : module_(std::exchange(other.module_, LoadedModule{})),
      handle_(std::exchange(other.handle_, nullptr)),
      information_(std::exchange(other.information_, nullptr)),
      serviceId_(other.serviceId_),
      context_(other.context_),
      optionWord_(other.optionWord_),
      lastResult_(other.lastResult_) {}

ModuleServiceInstance& ModuleServiceInstance::operator=(ModuleServiceInstance&& other) noexcept {
    if (this != &other) {
        close();
        module_ = std::exchange(other.module_, LoadedModule{});
        handle_ = std::exchange(other.handle_, nullptr);
        information_ = std::exchange(other.information_, nullptr);
        serviceId_ = other.serviceId_;
        context_ = other.context_;
        optionWord_ = other.optionWord_;
        lastResult_ = other.lastResult_;
    }
    return *this;
}

bool ModuleServiceInstance::open(std::uint32_t flags, void* parameter) {
    closeInstance();
    if (module_.context == nullptr || module_.entry == nullptr) {
        // A reference held without an entry point is given back before taking a new one.
        releaseModule();
        module_ = acquireCurrentModule();
        if (module_.context == nullptr || module_.entry == nullptr) {
            lastResult_ = static_cast<std::int32_t>(host_result::kFailure);
            return false;
        }
    }
    lastResult_ = invokeModuleFunction(module_.entry, module_function::kCreateInstance, serviceId_,
                                       0, flags, parameter, context_, &handle_);
    if (lastResult_ != 0) {
        handle_ = nullptr;
        return false;
    }
    invokeModuleFunction(module_.entry, module_function::kQueryInstanceInformation, handle_,
                         &information_);
    invokeModuleFunction(module_.entry, module_function::kConfigureInstance, handle_, nullptr,
                         nullptr, &optionWord_, nullptr, nullptr, nullptr);
    return true;
}

void ModuleServiceInstance::close() {
    closeInstance();
    releaseModule();
}

void ModuleServiceInstance::closeInstance() {
    if (handle_ != nullptr) {
        invokeModuleFunction(module_.entry, module_function::kCloseInstance, handle_);
    }
    handle_ = nullptr;
    information_ = nullptr;
}

void ModuleServiceInstance::releaseModule() {
    releaseCurrentModule(module_);
    module_ = LoadedModule{};
}
