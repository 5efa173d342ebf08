#pragma once
// The exports of the server-side module (module 59, loaded only on request): the XML documents
// the module carries as resources, and the module's build. The agent never makes one; the
// agent's framework has no manager for 59, so a wrapper there is unavailable.
//
// A ResourceModuleExports loads its module for its lifetime and unloads it when the last
// wrapper goes (LazyModuleExportsBase). Resource data belongs to the module: a ModuleResource
// gives it back when it goes, so it must not outlive the wrapper that obtained it. The loader's
// lock is held shared only during each loader call.
//
// One thread at a time per object. Include only where the documents are read: this header
// brings pugixml.

#include <cstdint>

#include <pugixml.hpp>

#include "modules/INorvModulesFramework.h"
#include "modules/ModuleExportsBase.h"

class IEdrServerModuleExports {
public:
    virtual ~IEdrServerModuleExports() = default;
    // The resource's unscrambled XML; an empty document when the resource is missing, empty or
    // not well-formed, or the module is not loaded.
    virtual pugi::xml_document loadXmlResource(std::uint32_t resourceId) = 0;
    // The build of the module's current instance; 0 when it is not loaded.
    virtual std::uint32_t moduleBuild() = 0;
    virtual bool isAvailable() = 0;
};

class ResourceModuleExports;

// One resource of the module: its bytes are the module's until this goes.
class ModuleResource {
public:
    ModuleResource() = default;
    ModuleResource(const void* data, std::uint32_t size, ResourceModuleExports* owner)
        : found_(true), data_(data), owner_(owner), size_(size) {}
    ModuleResource(ModuleResource&& other) noexcept;
    ModuleResource& operator=(ModuleResource&& other) noexcept;
    ModuleResource(const ModuleResource&) = delete;
    ModuleResource& operator=(const ModuleResource&) = delete;
    ~ModuleResource();

    bool found() const { return found_; }
    const void* data() const { return data_; }
    std::uint32_t size() const { return size_; }

private:
    void release() noexcept;

    bool found_ = false;
    const void* data_ = nullptr;
    ResourceModuleExports* owner_ = nullptr;
    std::uint32_t size_ = 0;
};

class ResourceModuleExports : public LazyModuleExportsBase {
public:
    explicit ResourceModuleExports(Manager* manager) : LazyModuleExportsBase(manager) {}

    // The resource of this id and kind (loader function 3032); not found when the module
    // lacks it, it is empty, or no module or loader is loaded.
    ModuleResource getResource(std::uint32_t resourceId, std::uint32_t kind);
    // Gives resource data back to the module (loader function 3033).
    void releaseResource(const void* data);

protected:
    // The build the loader reported when the current instance was opened; 0 when none.
    std::uint32_t currentBuild() const;
};

class EdrServerModuleExports final : public IEdrServerModuleExports, public ResourceModuleExports {
public:
    static constexpr int kModuleId = 59;

    // Over the framework's manager for module 59, which loads the module; `framework` may be
    // null.
    explicit EdrServerModuleExports(INorvModulesFramework* framework);

    pugi::xml_document loadXmlResource(std::uint32_t resourceId) override;
    std::uint32_t moduleBuild() override { return currentBuild(); }
    bool isAvailable() override { return ModuleExportsBase::isAvailable(); }
};
