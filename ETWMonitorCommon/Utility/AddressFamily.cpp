#include "ETWMonitorCommon/Utility/AddressFamily.h"

namespace {

struct PlatformAddressFamilies {
    AddressFamilyPlatform platform;
    std::int32_t inet;
    std::int32_t inet6;
};

constexpr PlatformAddressFamilies kPlatformAddressFamilies[] = {
    {AddressFamilyPlatform::Windows, 2, 23},
    {AddressFamilyPlatform::MacOs, 2, 30},
    {AddressFamilyPlatform::Linux, 2, 10},
};

}  // namespace

utils::IpAddressFamily ipVersionFromAddressFamily(AddressFamilyPlatform platform,
                                                  std::int32_t family) {
    for (const auto& entry : kPlatformAddressFamilies) {
        if (entry.platform != platform) {
            continue;
        }
        if (family == entry.inet) {
            return utils::IpAddressFamily::IPv4;
        }
        if (family == entry.inet6) {
            return utils::IpAddressFamily::IPv6;
        }
    }
    return utils::IpAddressFamily::None;
}
