#pragma once
// The macOS known-paths provider: 52 patterns for the system's well-known folders (the
// applications folder, the libraries, the temporary folders, the current account's and
// every user's folders, network and volume mounts), registered once at creation.
//
// Patterns beginning with '~' are expanded with the HOME of the agent's own process when
// they are registered; a pattern that expands to nothing is left out.

#include <memory>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"

class KnownPathsProviderBase : public IKnownPathsProvider {
public:
    explicit KnownPathsProviderBase(IReporting* reporting) : reporting_(reporting) {}

    void forEach(const std::function<bool(const KnownPathPattern&)>& visit) const override;
    // Fills the entries; false when at least one could not be added.
    virtual bool registerDefaults() = 0;

    const std::vector<KnownPathEntry>& entries() const { return entries_; }

protected:
    // Expands the environment when `actions` asks for it, then lower-cases. False, and
    // nothing added, when the result is empty.
    bool addKnownPath(std::uint32_t id, std::wstring pattern, std::uint8_t actions);

    IReporting* reporting_;
    std::vector<KnownPathEntry> entries_;
};

class UnixKnownPathsProvider : public KnownPathsProviderBase {
public:
    using KnownPathsProviderBase::KnownPathsProviderBase;

    // For every pattern of the path's id, "<pattern>/<remainder>" (each existing file for a
    // wildcard pattern); for a root id the remainder itself as well.
    std::vector<std::wstring> resolve(const Path& path) const override;
    // The pattern leaving the shortest rest wins (ties keep the earlier one), unless a
    // stopping pattern wins first; a path on a mounted volume is "%VOLUMES%" plus its text.
    Path encode(const NormalizedPath& path) const override;
    bool registerDefaults() override;
};

// A UnixKnownPathsProvider with its defaults registered; logs the patterns at Debug level.
std::unique_ptr<IKnownPathsProvider> createKnownPathsProvider(IReporting* reporting);
