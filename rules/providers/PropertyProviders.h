#pragma once
// The factories of the property groups and the one list a rules host builds its engine
// from. Each factory returns a new provider, unbound, that the caller owns.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "rules/engine/IPropertiesProvider.h"

class IGroupsManager;
class IModuleInfoCache;

namespace rules {

std::unique_ptr<IPropertiesProvider> createAmsiProvider();
std::unique_ptr<IPropertiesProvider> createBitsJobAddFileProvider();
std::unique_ptr<IPropertiesProvider> createCodeInjectionProvider();
std::unique_ptr<IPropertiesProvider> createDateTimeProvider();
std::unique_ptr<IPropertiesProvider> createDnsInfoProvider();
std::unique_ptr<IPropertiesProvider> createEndpointProvider();
std::unique_ptr<IPropertiesProvider> createHalvikProvider();
// The agent's safe flags; the cache is borrowed and must outlive the provider.
std::unique_ptr<IPropertiesProvider> createLegacyEnterpriseProvider(IModuleInfoCache* cache);
std::unique_ptr<IPropertiesProvider> createLegacyClientEnterpriseProvider(IModuleInfoCache* cache);
// The server's safe flags, assigned to computer groups; `legacy` adds the computer's name and
// groups to Safe.
std::unique_ptr<IPropertiesProvider> createEnterpriseProvider(IModuleInfoCache* cache, bool legacy);
std::unique_ptr<IPropertiesProvider> createClientEnterpriseProvider(IModuleInfoCache* cache,
                                                                    bool legacy);
std::unique_ptr<IPropertiesProvider> createFileAttributeProvider();
std::unique_ptr<IPropertiesProvider> createFileItemProvider();
std::unique_ptr<IPropertiesProvider> createDestFileItemProvider();
std::unique_ptr<IPropertiesProvider> createClientFileItemProvider();
std::unique_ptr<IPropertiesProvider> createTarvikProvider();
std::unique_ptr<IPropertiesProvider> createNimbraProvider(IModuleInfoCache* cache);
std::unique_ptr<IPropertiesProvider> createClientNimbraProvider(IModuleInfoCache* cache);
// The wall clock the near-miss age is counted against.
using ModuleProviderClock = std::function<utils::TimePoint()>;
// Hosts pass utils::systemNow.
std::unique_ptr<IPropertiesProvider> createModuleProvider(IModuleInfoCache* cache,
                                                          ModuleProviderClock clock);
std::unique_ptr<IPropertiesProvider> createClientModuleProvider(IModuleInfoCache* cache,
                                                                ModuleProviderClock clock);
std::unique_ptr<IPropertiesProvider> createNetworkProvider();
std::unique_ptr<IPropertiesProvider> createProcessInfoProvider();
std::unique_ptr<IPropertiesProvider> createClientProcessInfoProvider();
std::unique_ptr<IPropertiesProvider> createServiceProcessInfoProvider();
std::unique_ptr<IPropertiesProvider> createRegistryItemProvider();
std::unique_ptr<IPropertiesProvider> createTargetUserProvider();
std::unique_ptr<IPropertiesProvider> createDoneByUserProvider();
std::unique_ptr<IPropertiesProvider> createUserGroupDataProvider();
std::unique_ptr<IPropertiesProvider> createUserLogonDataProvider();
std::unique_ptr<IPropertiesProvider> createProcessBehaviorProvider();
std::unique_ptr<IPropertiesProvider> createOpenProcessProvider();
std::unique_ptr<IPropertiesProvider> createScheduledTaskProvider();
std::unique_ptr<IPropertiesProvider> createServiceProvider();
std::unique_ptr<IPropertiesProvider> createSystemApiCallProvider();
// The machine of the evaluated event as `groupsManager` describes it; borrowed, may be null
// (every property then has no value).
std::unique_ptr<IPropertiesProvider> createSystemInfoProvider(IGroupsManager* groupsManager);
std::unique_ptr<IPropertiesProvider> createUSBMountProvider();
std::unique_ptr<IPropertiesProvider> createVolumeShadowCopyDeleteProvider();
std::unique_ptr<IPropertiesProvider> createWmiPersistenceProvider();
std::unique_ptr<IPropertiesProvider> createWmiExecutionProvider();
std::unique_ptr<IPropertiesProvider> createWmiQueryProvider();

// What a host hands the factories that read shared services; borrowed, may be null for the
// groups that read none.
struct ProviderServices {
    IModuleInfoCache* moduleInfoCache = nullptr;
    IGroupsManager* groupsManager = nullptr;
};

struct ProviderFactory {
    std::wstring_view group;
    std::unique_ptr<IPropertiesProvider> (*create)(const ProviderServices& services);
    // False for the groups the server output's local event filter leaves out.
    bool inLocalFilter;
};

// Every group, in the order a host creates them.
std::span<const ProviderFactory> providerFactories();

}  // namespace rules
