#pragma once
// The macOS known-paths provider: 52 patterns for the system's well-known folders (the
// applications folder, the libraries, the temporary folders, the current account's and
// every user's folders, network and volume mounts), registered once at creation.
//
// Patterns beginning with '~' are expanded with the HOME of the agent's own process when
// they are registered; a pattern that expands to nothing is left out.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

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

    // The entries, by index in order, that a text starting with `text`'s first two characters
    // can match: those whose pattern starts with other plain characters are left out.
    const std::vector<std::uint32_t>& candidatesFor(const wchar_t* text) const;

    IReporting* reporting_;
    std::vector<KnownPathEntry> entries_;

private:
    void indexCandidates();

    // The entries every text may match (a wildcard or fewer than two characters at the start),
    // and by the two plain characters a pattern starts with, those together with that start's.
    std::vector<std::uint32_t> anyStartCandidates_;
    boost::unordered_flat_map<std::uint64_t, std::vector<std::uint32_t>> candidatesByStart_;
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
    void encodeInto(const NormalizedPath& path, Path& out) const override;
    bool registerDefaults() override;
};

// A UnixKnownPathsProvider with its defaults registered; logs the patterns at Debug level.
std::unique_ptr<IKnownPathsProvider> createKnownPathsProvider(IReporting* reporting);
