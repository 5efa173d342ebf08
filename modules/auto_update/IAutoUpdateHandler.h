#pragma once
// What the auto-update check asks of the update engine: the agent packages the repository
// offers, and the download and installation of one of them. A handler is made for one check
// and used by that check's thread only.

#include <cstdint>
#include <string>
#include <vector>

namespace auto_update {

struct UpdatePackage {
    std::wstring version;        // as the repository gives it; need not parse
    std::uint64_t severity = 0;  // carried unchanged from the check to the download

    friend bool operator==(const UpdatePackage&, const UpdatePackage&) = default;
};

class IAutoUpdateHandler {
public:
    virtual ~IAutoUpdateHandler() = default;
    // The offered packages in the repository's order; empty when the check failed.
    virtual std::vector<UpdatePackage> checkForUpdate() = 0;
    // Downloads the package and starts its installer; the outcome is not reported.
    virtual void performUpdate(const UpdatePackage& package) = 0;
};

}  // namespace auto_update
