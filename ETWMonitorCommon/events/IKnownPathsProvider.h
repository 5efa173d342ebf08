#pragma once
// Known paths: turning real file paths into Path values (a known-path id plus the rest) and
// back.
//
// A provider holds patterns, each standing for one known-path id. encode picks the pattern
// that leaves the shortest rest of a normalised path; resolve lists the real paths a Path can
// stand for; forEach walks the patterns in registration order. After construction a provider
// is only read, so any number of threads may use it at once.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/events/PathNormalizer.h"
#include "ETWMonitorCommon/events/path/Path.h"

// A lower-case pattern for one known-path id. A '*' stands for any run of characters up to
// the next separator of the id's family, so "/users/*/desktop" matches every user's Desktop
// (and a pattern of id 0 stops its wildcard at '\').
struct KnownPathPattern {
    KnownPathPattern(std::uint32_t id, std::wstring text);

    // True when the pattern matches the start of the NUL-terminated text; `rest` is then the
    // first character after the match. Nothing is required after the match: "/library"
    // matches "/libraryx/y" with the rest "x/y". Characters compare exactly.
    bool match(const wchar_t* text, const wchar_t*& rest) const;

    std::uint32_t knownPathId;
    std::wstring pattern;
    bool hasWildcard;
};

struct KnownPathEntry {
    // Flags of `actions`.
    static constexpr std::uint8_t kExpandEnvironment = 1;  // on registration ('~', "$NAME")
    static constexpr std::uint8_t kKeepWholeText = 2;      // a win keeps the whole input
    static constexpr std::uint8_t kStopSearch = 4;         // a win ends the search

    KnownPathPattern pattern;
    std::uint8_t actions;
};

class IKnownPathsProvider {
public:
    virtual ~IKnownPathsProvider() = default;

    // The real paths the Path can stand for.
    virtual std::vector<std::wstring> resolve(const Path& path) const = 0;
    virtual Path encode(const NormalizedPath& path) const = 0;
    // What encode makes, into `out` (every part of it set again), so that a caller encoding
    // path after path keeps one Path's memory.
    virtual void encodeInto(const NormalizedPath& path, Path& out) const { out = encode(path); }
    // Calls `visit` for each pattern in registration order until it returns false.
    virtual void forEach(const std::function<bool(const KnownPathPattern&)>& visit) const = 0;
};

// A provider that knows no paths: everything encodes to the macOS root id.
class DummyIKnownPathsProvider final : public IKnownPathsProvider {
public:
    // The path's text form alone.
    std::vector<std::wstring> resolve(const Path& path) const override;
    // Id 64 and the normalised text, whatever its mount kind.
    Path encode(const NormalizedPath& path) const override;
    void forEach(const std::function<bool(const KnownPathPattern&)>&) const override {}
};

// "HasWildcard: {:>5}, MP: {:3}, Pattern: {}" with the pattern as UTF-8.
template <>
struct fmt::formatter<KnownPathPattern> : fmt::formatter<fmt::string_view> {
    auto format(const KnownPathPattern& pattern, fmt::format_context& ctx) const
        -> decltype(ctx.out());
};
