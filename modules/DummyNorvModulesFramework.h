#pragma once
// A modules framework that loads nothing and finds nothing: for fakes that need only a part of
// the framework. The agent itself never makes one.

#include "modules/INorvModulesFramework.h"

class DummyNorvModulesFramework : public INorvModulesFramework {
public:
    LoadedModule acquireLoader() override { return {}; }
    void releaseLoader(const LoadedModule&) override {}
    std::u16string_view getModulesDirectory() const override { return {}; }
    std::string_view getLoaderModuleName() const override { return {}; }
    bool loadModules() override { return true; }
    void unloadModules() override {}
    void loadDeferredModules(const DeferredModuleVisitor&) override {}
    Manager* findModuleManager(int) override { return nullptr; }
};
