#include "modules/ModuleExportsBase.h"

#include <charconv>
#include <utility>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

constexpr std::uint32_t kQueryModuleVersion = 3022;

bool isPinned(const LoadedModule& loader) {
    return loader.context != nullptr || loader.entry != nullptr;
}

// The decimal number a version text starts with; 0 when it starts otherwise or passes 32 bits.
std::uint32_t leadingVersionNumber(std::string_view text) {
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end != text.data() ? number : 0;
}

}  // namespace

ModuleExportsBase::ModuleExportsBase(Manager* manager) : manager_(manager) {
    if (manager_ != nullptr) {
        manager_->lock().lockShared();
    }
}

ModuleExportsBase::ModuleExportsBase(ModuleExportsBase&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)) {}

ModuleExportsBase::~ModuleExportsBase() {
    if (manager_ != nullptr) {
        manager_->lock().unlock();
    }
}

bool ModuleExportsBase::isAvailable() const {
    return currentInstance() != nullptr;
}

std::shared_ptr<ModuleServiceInstance> ModuleExportsBase::currentInstance() const {
    if (manager_ == nullptr) {
        return nullptr;
    }
    std::shared_ptr<ModuleServiceInstance> instance = manager_->currentInstance();
    return instance && instance->isOpen() ? instance : nullptr;
}

ModuleManagerUnloader::ModuleManagerUnloader(ModuleManagerUnloader&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)) {}

ModuleManagerUnloader::~ModuleManagerUnloader() {
    if (manager_ != nullptr) {
        unloadModuleManager(*manager_);
    }
}

std::optional<ModuleVersionInfo> readModuleVersion(ModuleExportsBase::Manager& manager) {
    const std::shared_ptr<ModuleServiceInstance> instance = manager.currentInstance();
    if (!instance || !instance->isOpen()) {
        return std::nullopt;  // a loader has nothing to answer for no instance
    }
    const LoadedModule loader = acquireCurrentModule();
    const char16_t* text = nullptr;
    ModuleVersionInfo version;
    const std::int32_t answer =
        invokeModuleFunction(loader.entry, kQueryModuleVersion, instance->handle(), &text,
                             &version.number, &version.build, nullptr, nullptr, nullptr);
    releaseCurrentModule(loader);
    if (answer != 0 || text == nullptr) {
        return std::nullopt;
    }
    // The module keeps its buffer; only a copy leaves here.
    version.text = utils::utf16ToUtf8(text);
    return version;
}

std::optional<ModuleVersionInfo> readLoaderVersion() {
    const LoadedModule loader = acquireCurrentModule();
    if (!isPinned(loader)) {
        return std::nullopt;
    }
    std::optional<ModuleVersionInfo> version;
    if (const char16_t* text = currentModuleContainerVersion(loader)) {
        version.emplace();
        version->text = utils::utf16ToUtf8(text);
        version->number = leadingVersionNumber(version->text);
        version->build = currentModuleContainerBuild(loader);
    }
    releaseCurrentModule(loader);
    return version;
}

std::string_view updaterStateName(int state) {
    switch (state) {
        case 0:
            return "ready";
        case 1:
            return "preparing";
        case 2:
            return "downloading";
        case 3:
        case 4:
        case 5:
        case 6:
            return "updating";
        case 7:
            return "updated";
        default:
            return "unknown";
    }
}
