#pragma once

// The detection-modules framework as the agent's components see it. Only the operations the
// agent calls today are here; the loader and its module managers arrive with the modules
// themselves, and until then no framework finds a module.

class IConfengModule;
class ModuleManagerBase;  // one module id and the module instance installed for it

class INorvModulesFramework {
public:
    virtual ~INorvModulesFramework() = default;

    // True when the loader and every module that is not loaded on demand are loaded.
    virtual bool loadModules() = 0;
    virtual void unloadModules() = 0;
    // The manager of the module with this id, or null when there is none.
    virtual ModuleManagerBase* findModuleManager(int moduleId) = 0;
    // The configuration engine (module 40) while it is loaded, or null. The engine's
    // exports reach it through here until module managers carry their own entry points.
    virtual IConfengModule* confengModule() { return nullptr; }
};
