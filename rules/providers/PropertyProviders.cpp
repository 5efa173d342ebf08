#include "rules/providers/PropertyProviders.h"

#include <array>

namespace rules {

namespace {

template <std::unique_ptr<IPropertiesProvider> (*Create)()>
std::unique_ptr<IPropertiesProvider> withoutServices(const ProviderServices&) {
    return Create();
}

constexpr std::array kProviderFactories{
    ProviderFactory{L"Scripts", &withoutServices<&createAmsiProvider>, true},
    ProviderFactory{L"BitsJobAddFile", &withoutServices<&createBitsJobAddFileProvider>, true},
    ProviderFactory{L"CodeInjectionInfo", &withoutServices<&createCodeInjectionProvider>, true},
    ProviderFactory{L"DateTime", &withoutServices<&createDateTimeProvider>, true},
    ProviderFactory{L"DnsInfo", &withoutServices<&createDnsInfoProvider>, true},
    ProviderFactory{L"Endpoint", &withoutServices<&createEndpointProvider>, true},
    ProviderFactory{L"Halvik", &withoutServices<&createHalvikProvider>, true},
    // Attribute changes are rule matter on the agent only.
    ProviderFactory{L"FileAttribute", &withoutServices<&createFileAttributeProvider>, false},
    ProviderFactory{L"FileItem", &withoutServices<&createFileItemProvider>, true},
    ProviderFactory{L"DestFileItem", &withoutServices<&createDestFileItemProvider>, true},
    ProviderFactory{L"ClientFileItem", &withoutServices<&createClientFileItemProvider>, true},
    ProviderFactory{L"TarvikDetection", &withoutServices<&createTarvikProvider>, true},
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
};

}  // namespace

std::span<const ProviderFactory> providerFactories() {
    return kProviderFactories;
}

}  // namespace rules
