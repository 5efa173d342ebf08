/*
 * Maps the name of each property group to a function that builds its provider. A caller walks the
 * rows from providerFactories(), picks one by name and calls its function with a ProviderServices;
 * the row's function takes from it the module cache, the groups manager or nothing, and returns a
 * provider that the caller owns. The table is constant and keeps no providers, so the services
 * matter only at the moment of the call.
 */
#include "rules/providers/PropertyProviders.h"

#include <array>

namespace rules {

namespace {

// Create is a template argument, not a run-time value, so each instantiation is an ordinary
// function with the signature the table stores. A create function that takes parameters does not
// fit here and fails to compile.
template <std::unique_ptr<IPropertiesProvider> (*Create)()>
std::unique_ptr<IPropertiesProvider> withoutServices(const ProviderServices&) {
    return Create();
}

// The cache goes on as a plain pointer, null included; nothing here takes ownership of it or
// prolongs its life.
template <std::unique_ptr<IPropertiesProvider> (*Create)(IModuleInfoCache*)>
std::unique_ptr<IPropertiesProvider> withModuleCache(const ProviderServices& services) {
    return Create(services.moduleInfoCache);
}

// Plain functions: GCC 12 fails to build the clock's std::function inside a template
// instantiated while the constant table below is being initialised.
std::unique_ptr<IPropertiesProvider> moduleWithSystemClock(const ProviderServices& services) {
    // The clock's std::function is made from utils::systemNow at each call, so the table needs
    // only this function's address.
    return createModuleProvider(services.moduleInfoCache, utils::systemNow);
}

std::unique_ptr<IPropertiesProvider> clientModuleWithSystemClock(const ProviderServices& services) {
    return createClientModuleProvider(services.moduleInfoCache, utils::systemNow);
}

// The groups manager is needed by this group alone, and its create function fits neither template
// above.
std::unique_ptr<IPropertiesProvider> systemInfoWithGroupsManager(const ProviderServices& services) {
    return createSystemInfoProvider(services.groupsManager);
}

// The array's size and element type are deduced from the rows, so each row must spell out
// ProviderFactory. For L"OpenProcess" the stored function drops the services and calls
// createOpenProcessProvider, which returns a new OpenProcessProvider. That class repeats the name
// in its kGroupName, and nothing here compares the two, so a renamed group must change in both
// places. The last field is false for Enterprise, ClientEnterprise, FileAttribute and SystemInfo.
constexpr std::array kProviderFactories{
    ProviderFactory{L"Scripts", &withoutServices<&createAmsiProvider>, true},
    ProviderFactory{L"BitsJobAddFile", &withoutServices<&createBitsJobAddFileProvider>, true},
    ProviderFactory{L"CodeInjectionInfo", &withoutServices<&createCodeInjectionProvider>, true},
    ProviderFactory{L"DateTime", &withoutServices<&createDateTimeProvider>, true},
    ProviderFactory{L"DnsInfo", &withoutServices<&createDnsInfoProvider>, true},
    ProviderFactory{L"Endpoint", &withoutServices<&createEndpointProvider>, true},
    ProviderFactory{L"Halvik", &withoutServices<&createHalvikProvider>, true},
    // Safe flags and the computer's groups are the agent's own matter.
    ProviderFactory{L"Enterprise", &withModuleCache<&createLegacyEnterpriseProvider>, false},
    ProviderFactory{L"ClientEnterprise", &withModuleCache<&createLegacyClientEnterpriseProvider>,
                    false},
    // Attribute changes are rule matter on the agent only.
    ProviderFactory{L"FileAttribute", &withoutServices<&createFileAttributeProvider>, false},
    ProviderFactory{L"FileItem", &withoutServices<&createFileItemProvider>, true},
    ProviderFactory{L"DestFileItem", &withoutServices<&createDestFileItemProvider>, true},
    ProviderFactory{L"ClientFileItem", &withoutServices<&createClientFileItemProvider>, true},
    ProviderFactory{L"TarvikDetection", &withoutServices<&createTarvikProvider>, true},
    ProviderFactory{L"Nimbra", &withModuleCache<&createNimbraProvider>, true},
    ProviderFactory{L"ClientNimbra", &withModuleCache<&createClientNimbraProvider>, true},
    ProviderFactory{L"Module", &moduleWithSystemClock, true},
    ProviderFactory{L"ClientModule", &clientModuleWithSystemClock, true},
    ProviderFactory{L"Network", &withoutServices<&createNetworkProvider>, true},
    ProviderFactory{L"ProcessInfo", &withoutServices<&createProcessInfoProvider>, true},
    ProviderFactory{L"ClientProcessInfo", &withoutServices<&createClientProcessInfoProvider>, true},
    ProviderFactory{L"ServiceProcessInfo", &withoutServices<&createServiceProcessInfoProvider>,
                    true},
    ProviderFactory{L"RegistryItem", &withoutServices<&createRegistryItemProvider>, true},
    ProviderFactory{L"TargetUser", &withoutServices<&createTargetUserProvider>, true},
    ProviderFactory{L"DoneByUser", &withoutServices<&createDoneByUserProvider>, true},
    ProviderFactory{L"UserGroupData", &withoutServices<&createUserGroupDataProvider>, true},
    ProviderFactory{L"UserLogonData", &withoutServices<&createUserLogonDataProvider>, true},
    ProviderFactory{L"ApiCall", &withoutServices<&createSystemApiCallProvider>, true},
    ProviderFactory{L"OpenProcess", &withoutServices<&createOpenProcessProvider>, true},
    ProviderFactory{L"ProcessBehavior", &withoutServices<&createProcessBehaviorProvider>, true},
    ProviderFactory{L"Service", &withoutServices<&createServiceProvider>, true},
    ProviderFactory{L"ScheduledTask", &withoutServices<&createScheduledTaskProvider>, true},
    // The server output's filter has no groups manager to ask about the machine.
    ProviderFactory{L"SystemInfo", &systemInfoWithGroupsManager, false},
    ProviderFactory{L"WmiPersistenceInfo", &withoutServices<&createWmiPersistenceProvider>, true},
    ProviderFactory{L"WmiExecutionInfo", &withoutServices<&createWmiExecutionProvider>, true},
    ProviderFactory{L"WmiQueryInfo", &withoutServices<&createWmiQueryProvider>, true},
    ProviderFactory{L"VolumeShadowCopyInfo",
                    &withoutServices<&createVolumeShadowCopyDeleteProvider>, true},
    ProviderFactory{L"PnPDeviceInfo", &withoutServices<&createUSBMountProvider>, true},
};

}  // namespace

// The span refers to the table itself, which lives as long as the program, so callers may keep it
// without copying the rows.
std::span<const ProviderFactory> providerFactories() {
    return kProviderFactories;
}

}  // namespace rules
