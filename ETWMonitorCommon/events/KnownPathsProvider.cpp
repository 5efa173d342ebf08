#include "ETWMonitorCommon/events/KnownPathsProvider.h"

#include <cwchar>
#include <limits>
#include <optional>
#include <string_view>

#include "ETWMonitorCommon/Utility/FileUtils.h"
#include "ETWMonitorCommon/Utility/PathText.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"

namespace {

struct DefaultPattern {
    std::uint32_t id;
    const wchar_t* pattern;
    std::uint8_t actions;
};

constexpr std::uint8_t kExpand = KnownPathEntry::kExpandEnvironment;
constexpr std::uint8_t kStop = KnownPathEntry::kStopSearch;

// Order matters only between patterns that leave rests of the same length (the earlier one
// wins) and for the stopping "/Users/Shared", which must come before "/Users/*/".
constexpr DefaultPattern kDefaults[] = {
    {65, L"/Applications", 0},
    {66, L"/Library/StartupItems", 0},
    {73, L"/Library/Application Support", 0},
    {74, L"/Library/Extensions", 0},
    {75, L"/Library/Keychains", 0},
    {76, L"/Library/Preferences", 0},
    {82, L"/Library/LaunchDaemons", 0},
    {84, L"/Library/LaunchAgents", 0},
    {93, L"/Library/Caches", 0},
    {72, L"/Library", 0},
    {91, L"/tmp", 0},
    {92, L"/var/folders", 0},
    {92, L"/private/var/folders", 0},
    {95, L"/private/tmp", 0},
    {67, L"/System/Library/StartupItems", 0},
    {83, L"/System/Library/LaunchDaemons", 0},
    {85, L"/System/Library/LaunchAgents", 0},
    {88, L"/System/Library", 0},
    {89, L"/System/Library/Extensions", 0},
    {90, L"/System/Library/Preferences", 0},
    {68, L"~/Desktop", kExpand},
    {68, L"/Users/*/Desktop", 0},
    {69, L"~/Documents", kExpand},
    {69, L"/Users/*/Documents", 0},
    {70, L"~/Downloads", kExpand},
    {70, L"/Users/*/Downloads", 0},
    {101, L"/Users/Shared", kStop},
    {71, L"~", kExpand},
    {71, L"/Users/*/", 0},
    {100, L"/Users", 0},
    {78, L"~/Movies", kExpand},
    {78, L"/Users/*/Movies", 0},
    {79, L"~/Music", kExpand},
    {79, L"/Users/*/Music", 0},
    {81, L"~/Pictures", kExpand},
    {81, L"/Users/*/Pictures", 0},
    {86, L"~/Library/LaunchAgents", kExpand},
    {86, L"/Users/*/Library/LaunchAgents", 0},
    {87, L"~/Public", kExpand},
    {87, L"/Users/*/Public", 0},
    {94, L"~/Library/Caches", kExpand},
    {94, L"/Users/*/Library/Caches", 0},
    {96, L"~/Library", kExpand},
    {96, L"/Users/*/Library", 0},
    {97, L"~/Library/Application Support", kExpand},
    {97, L"/Users/*/Library/Application Support", 0},
    {98, L"~/Library/Keychains", kExpand},
    {98, L"/Users/*/Library/Keychains", 0},
    {99, L"~/Library/Preferences", kExpand},
    {99, L"/Users/*/Library/Preferences", 0},
    {80, L"/net", 0},
    {77, L"/Volumes", 0},
};

}  // namespace

KnownPathPattern::KnownPathPattern(std::uint32_t id, std::wstring text)
    : knownPathId(id),
      pattern(std::move(text)),
      hasWildcard(pattern.find(L'*') != std::wstring::npos) {}

bool KnownPathPattern::match(const wchar_t* text, const wchar_t*& rest) const {
    const wchar_t* cursor = text;
    for (const wchar_t expected : pattern) {
        if (expected == L'*') {
            // Only a wildcard needs the separator: looked up for every pattern, it was an eighth
            // of the known-path search (the event path: 347.7 M to 345.6 M instructions,
            // callgrind, 400 processes of the replay stream).
            const wchar_t separator = separatorFor(knownPathId);
            while (*cursor != L'\0' && *cursor != separator) {
                ++cursor;
            }
            continue;
        }
        if (*cursor == L'\0' || *cursor != expected) {
            return false;
        }
        ++cursor;
    }
    rest = cursor;
    return true;
}

auto fmt::formatter<KnownPathPattern>::format(const KnownPathPattern& pattern,
                                              fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    const std::string text =
        fmt::format("HasWildcard: {:>5}, MP: {:3}, Pattern: {}", pattern.hasWildcard,
                    pattern.knownPathId, utils::wideToUtf8(pattern.pattern));
    return fmt::formatter<fmt::string_view>::format(text, ctx);
}

std::vector<std::wstring> DummyIKnownPathsProvider::resolve(const Path& path) const {
    return {path.toString(false)};
}

Path DummyIKnownPathsProvider::encode(const NormalizedPath& path) const {
    return Path(known_path_ids::kMacRoot, path.text);
}

void KnownPathsProviderBase::forEach(
    const std::function<bool(const KnownPathPattern&)>& visit) const {
    for (const KnownPathEntry& entry : entries_) {
        if (!visit(entry.pattern)) {
            return;
        }
    }
}

bool KnownPathsProviderBase::addKnownPath(std::uint32_t id, std::wstring pattern,
                                          std::uint8_t actions) {
    if ((actions & KnownPathEntry::kExpandEnvironment) != 0) {
        pattern = utils::expandEnvironmentVariables(pattern);
    }
    pattern = utils::toLower(std::move(pattern));
    if (pattern.empty()) {
        return false;
    }
    entries_.push_back(KnownPathEntry{KnownPathPattern(id, std::move(pattern)), actions});
    indexCandidates();
    return true;
}

namespace {

// The first two characters of a pattern that starts with two plain ones, as one key.
std::optional<std::uint64_t> plainStartOf(const std::wstring& pattern) {
    if (pattern.size() < 2 || pattern[0] == L'*' || pattern[1] == L'*' || pattern[0] == L'\0') {
        return std::nullopt;
    }
    return std::uint64_t{static_cast<std::uint32_t>(pattern[0])} << 32 |
           static_cast<std::uint32_t>(pattern[1]);
}

}  // namespace

void KnownPathsProviderBase::indexCandidates() {
    anyStartCandidates_.clear();
    candidatesByStart_.clear();
    for (const KnownPathEntry& entry : entries_) {
        if (const auto start = plainStartOf(entry.pattern.pattern)) {
            candidatesByStart_.try_emplace(*start);
        }
    }
    for (std::uint32_t index = 0; index < entries_.size(); ++index) {
        const auto start = plainStartOf(entries_[index].pattern.pattern);
        if (!start) {
            anyStartCandidates_.push_back(index);
            for (auto& [key, candidates] : candidatesByStart_) {
                candidates.push_back(index);
            }
        } else {
            candidatesByStart_[*start].push_back(index);
        }
    }
}

const std::vector<std::uint32_t>& KnownPathsProviderBase::candidatesFor(const wchar_t* text) const {
    if (text[0] != L'\0') {
        const std::uint64_t start = std::uint64_t{static_cast<std::uint32_t>(text[0])} << 32 |
                                    static_cast<std::uint32_t>(text[1]);
        if (const auto found = candidatesByStart_.find(start); found != candidatesByStart_.end()) {
            return found->second;
        }
    }
    return anyStartCandidates_;
}

std::vector<std::wstring> UnixKnownPathsProvider::resolve(const Path& path) const {
    std::vector<std::wstring> paths;
    for (const KnownPathEntry& entry : entries_) {
        if (entry.pattern.knownPathId != path.knownPathId()) {
            continue;
        }
        std::wstring candidate = utils::expandEnvironmentVariables(entry.pattern.pattern);
        candidate += L'/';
        candidate += path.remainder();
        if (entry.pattern.hasWildcard) {
            for (std::wstring& found : utils::expandWildcardPath(candidate)) {
                paths.push_back(std::move(found));
            }
        } else {
            paths.push_back(std::move(candidate));
        }
    }
    if (path.isAbsolute()) {
        paths.push_back(path.remainderW());
    }
    return paths;
}

Path UnixKnownPathsProvider::encode(const NormalizedPath& path) const {
    Path result;
    encodeInto(path, result);
    return result;
}

void UnixKnownPathsProvider::encodeInto(const NormalizedPath& path, Path& out) const {
    // The chosen text copied into the caller's Path, its leading separator skipped rather than
    // erased after a copy into a new text (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the 908 encodings 0.64 M instructions to 0.48 M, the paths' fills 1.73 M to
    // 1.50 M, the delivering thread 18.00 M to 17.81 M, the whole path 55.24 M to 55.01 M).
    // A normalizer's text is folded already; folding it again took half of making the Path
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: encode 3.42 M to 2.89 M
    // instructions over 4,000 paths, the delivering thread 46.42 M to 45.91 M, the whole path
    // 140.2 M to 139.7 M).
    const auto make = [&path, &out](std::uint32_t id, std::wstring_view text) {
        if (path.lowerCased) {
            out.assign(id, text, Path::LowerCased{});
        } else {
            out = Path(id, std::wstring(text));
        }
    };
    if (path.mountKind == NormalizedPath::kOnVolume) {
        make(known_path_ids::kMacVolumes, path.text);
        return;
    }
    // Matching reads the text up to its first NUL; views keep the walk free of allocations.
    const wchar_t* text = path.text.c_str();
    const std::size_t end = std::wcslen(text);
    std::uint32_t id = known_path_ids::kMacRoot;
    std::wstring_view chosen = path.text;
    std::size_t best = std::numeric_limits<std::size_t>::max();
    // A pattern whose first two characters are plain matches only a text that starts with
    // them: most of the fifty patterns differ from a path in its second character (after the
    // leading '/'), and calling match for each was half of the search (the search 14.1 M to
    // 8.3 M instructions for 4,000 paths, the event path 242.8 M to 235.4 M, callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream). Only the entries that
    // the text's start leaves are walked, found by it once: passing over the others one by one
    // was most of what remained (the search 6.91 M to 3.48 M, the event path 213.4 M to 207.9 M).
    for (const std::uint32_t index : candidatesFor(text)) {
        const KnownPathEntry& entry = entries_[index];
        const wchar_t* rest = nullptr;
        if (!entry.pattern.match(text, rest)) {
            continue;
        }
        const std::size_t restLength = end - static_cast<std::size_t>(rest - text);
        if (restLength >= best) {
            continue;
        }
        id = entry.pattern.knownPathId;
        chosen = (entry.actions & KnownPathEntry::kKeepWholeText) != 0
                     ? std::wstring_view(path.text)
                     : std::wstring_view(rest, restLength);
        if ((entry.actions & KnownPathEntry::kStopSearch) != 0) {
            break;
        }
        best = restLength;
    }
    make(id, chosen);
}

bool UnixKnownPathsProvider::registerDefaults() {
    bool all = true;
    for (const DefaultPattern& pattern : kDefaults) {
        all = addKnownPath(pattern.id, pattern.pattern, pattern.actions) && all;
    }
    return all;
}

std::unique_ptr<IKnownPathsProvider> createKnownPathsProvider(IReporting* reporting) {
    auto provider = std::make_unique<UnixKnownPathsProvider>(reporting);
    if (!provider->registerDefaults()) {
        logFormatted(reporting, ReportingLevelError,
                     "Cannot add (at least one) known paths to list of mount points");
    }
    if (reporting->isEnabled(ReportingLevelDebug)) {
        std::string listing;
        for (const KnownPathEntry& entry : provider->entries()) {
            if (!listing.empty()) {
                listing += '\n';
            }
            listing += fmt::format("{}, Actions: {}", entry.pattern, entry.actions);
        }
        logFormatted(reporting, ReportingLevelDebug, "Stored KnownPaths:\n{}", listing);
    }
    return provider;
}
