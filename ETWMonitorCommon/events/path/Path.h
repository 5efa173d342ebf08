#pragma once
// File and registry locations as a known-path id plus the remainder after that location.
//
// An id names a well-known folder (any user's Desktop, the applications folder, a registry
// hive); the remainder is the rest of the path. Ids come in three families: Windows 0-30
// (separator '\', stored lower-case), macOS 64-101 ('/', stored lower-case) and Linux 256-270
// ('/', stored as given). 0, 64 and 256 are the root ids: no known location, the remainder is
// the whole path. The text form is the id's token ("%DESKTOPMAC%") followed by the remainder.
//
// Letter case: lower-casing is the C library's per-character mapping under the current C
// locale; case-insensitive comparisons upper-case through the global C++ locale. Both
// therefore follow the locale that the process set up.
//
// A Path is a plain value: copy it, move it, hand it to another thread. Its const queries
// write nothing, so several threads may read one Path at once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace known_path_ids {
inline constexpr std::uint32_t kWindowsRoot = 0;
inline constexpr std::uint32_t kMacRoot = 64;
inline constexpr std::uint32_t kMacVolumes = 77;
inline constexpr std::uint32_t kLinuxRoot = 256;
}  // namespace known_path_ids

// How Path::fromText reads token text. Values above kOsKindAny read as kOsKindAny.
enum : int {
    kOsKindWindows = 0,
    kOsKindMac = 1,
    kOsKindLinux = 2,
    kOsKindAny = 3,  // Windows rules
};

// One row of the known-path table.
struct KnownPathToken {
    std::uint32_t id;
    std::wstring_view token;
};

// The whole table (85 rows) in its fixed order; an id may appear in more than one row.
const std::vector<KnownPathToken>& knownPathTable();

// The token an id prints as (its first row); empty for the root ids and for ids with no row.
std::wstring_view knownPathToken(std::uint32_t id);

// Whether the text is exactly one of the tokens (case-sensitive). The empty wide text is a
// token (of the root ids); an empty UTF-8 text is not.
bool isKnownPathToken(std::wstring_view text);
bool isKnownPathToken(std::string_view utf8Text);

// Inline: every path's file name, truncation and text form asks its separator, and the
// sensitive-file search compares ids row by row; as calls they took 0.32 M instructions of the
// event path (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 9,227 separators 0.18 M,
// 6,800 id comparisons 0.15 M; with the token table of knownPathToken the whole path 63.06 M to
// 62.67 M).
constexpr bool isWindowsId(std::uint32_t id) {
    return id <= 30;
}
constexpr bool isMacId(std::uint32_t id) {
    return id >= 64 && id <= 101;
}
constexpr bool isLinuxId(std::uint32_t id) {
    return id >= 256 && id <= 270;
}
constexpr bool usesSlash(std::uint32_t id) {
    return isMacId(id) || isLinuxId(id);
}
constexpr wchar_t separatorFor(std::uint32_t id) {
    return usesSlash(id) ? L'/' : L'\\';
}
constexpr bool isRootId(std::uint32_t id) {
    return id == known_path_ids::kWindowsRoot || id == known_path_ids::kMacRoot ||
           id == known_path_ids::kLinuxRoot;
}
// Both root ids (of any family), or equal.
constexpr bool idsCompatible(std::uint32_t first, std::uint32_t second) {
    return first == second || (isRootId(first) && isRootId(second));
}
constexpr wchar_t unixSeparator() {
    return L'/';
}

class Path;

// A non-owning view of a Path's id and remainder; valid while the viewed text lives.
class PathView {
public:
    PathView() = default;
    PathView(const Path& path);  // NOLINT(google-explicit-constructor): views convert freely
    PathView(std::uint32_t id, std::wstring_view remainder) : id_(id), remainder_(remainder) {}

    std::uint32_t id() const { return id_; }
    std::wstring_view remainder() const { return remainder_; }
    bool isAbsolute() const { return isRootId(id_); }

    // Compatible ids and `other`'s remainder starts with this remainder (case-sensitive). No
    // separator is needed after the prefix.
    bool isPrefixOf(PathView other) const;
    // Compatible ids and equal remainders (case-sensitive), where a trailing separator of
    // `other` is ignored when this remainder is non-empty and has none.
    bool equalsIgnoringTrailingSeparator(PathView other) const;

private:
    std::uint32_t id_ = 0;
    std::wstring_view remainder_;
};

class Path {
public:
    // Root id 0 and an empty remainder.
    Path() = default;
    // For non-root ids one leading separator of the id's family is dropped; the remainder is
    // lower-cased unless the id is a Linux one.
    Path(std::uint32_t id, std::wstring text);
    // The same for a text already lower-cased by utils::toLower, which folding again would
    // leave as it is.
    struct LowerCased {};
    Path(std::uint32_t id, std::wstring text, LowerCased);
    // As that constructor, into this path's own memory: a caller that makes path after path
    // into one keeps its text's buffer.
    void assign(std::uint32_t id, std::wstring_view text, LowerCased);

    // Reads token text such as "%DESKTOPMAC%/notes/a.txt". The text counts up to its first
    // NUL. Under the macOS and Linux kinds a leading '~' and "$NAME" references are expanded
    // before the tokens are matched.
    static Path fromText(std::wstring_view text, int osKind);
    // The directories joined with the id's separator (added after each one that lacks it),
    // then the file name.
    static Path fromComponents(std::uint32_t id, const std::vector<std::wstring>& directories,
                               std::wstring_view fileName);
    // The parts joined with the id's separator (added after every part but the last that
    // lacks it).
    static Path fromParts(std::uint32_t id, const std::vector<std::wstring>& parts);

    // The token, the separator when needed, then the remainder. With an empty remainder the
    // separator follows the token only when `separatorWhenEmpty` is set.
    std::wstring toString(bool separatorWhenEmpty) const;

    std::uint32_t knownPathId() const { return id_; }
    wchar_t separator() const { return separatorFor(id_); }
    std::uint32_t rootKnownPathId() const;
    bool isAbsolute() const { return isRootId(id_); }
    bool isEmpty() const { return isRootId(id_) && remainder_.empty(); }
    bool isLinuxPath() const { return isLinuxId(id_); }

    std::wstring_view remainder() const { return remainder_; }
    const std::wstring& remainderW() const { return remainder_; }
    // After the last separator (the whole remainder when there is none).
    std::wstring_view fileName() const {
        return std::wstring_view(remainder_).substr(nameStartIn(remainder_));
    }
    std::wstring fileNameW() const { return std::wstring(fileName()); }
    // Up to and including the last separator; empty when there is none.
    std::wstring_view directoryPrefix() const {
        return std::wstring_view(remainder_).substr(0, nameStartIn(remainder_));
    }
    std::wstring directoryPrefixW() const { return std::wstring(directoryPrefix()); }
    // After the last '.' of the file name's part before its first ':'.
    std::wstring_view extension() const;
    std::wstring extensionW() const { return std::wstring(extension()); }
    // The file name without the '.' and a non-empty extension.
    std::wstring_view stem() const;
    std::wstring stemW() const { return std::wstring(stem()); }
    // The file name after its first ':'.
    std::wstring_view streamName() const;
    std::wstring streamNameW() const { return std::wstring(streamName()); }

    // Each component keeps its trailing separator; the last has none.
    std::vector<std::wstring> components() const;
    std::vector<std::wstring> directoryComponents() const;

    // The components of a remainder as views, without building strings.
    class ComponentRange {
    public:
        class Iterator {
        public:
            using value_type = std::wstring_view;
            using difference_type = std::ptrdiff_t;

            Iterator() = default;
            Iterator(std::wstring_view text, wchar_t separator, std::size_t start);
            std::wstring_view operator*() const { return text_.substr(start_, end_ - start_); }
            Iterator& operator++();
            Iterator operator++(int) {
                Iterator old = *this;
                ++*this;
                return old;
            }
            bool operator==(const Iterator& other) const { return start_ == other.start_; }

        private:
            std::size_t nextEnd() const;

            std::wstring_view text_;
            wchar_t separator_ = L'/';
            std::size_t start_ = 0;
            std::size_t end_ = 0;
        };

        ComponentRange(std::wstring_view text, wchar_t separator)
            : text_(text), separator_(separator) {}
        Iterator begin() const { return Iterator(text_, separator_, 0); }
        Iterator end() const { return Iterator(text_, separator_, text_.size()); }

    private:
        std::wstring_view text_;
        wchar_t separator_;
    };
    ComponentRange componentRange() const { return ComponentRange(remainder_, separator()); }

    // Compatible ids and the remainders equal without regard to case (up to their first
    // NUL).
    bool equals(const Path& other) const;
    bool isPrefixOf(const Path& other) const { return PathView(*this).isPrefixOf(other); }
    bool equalsIgnoringTrailingSeparator(const Path& other) const {
        return PathView(*this).equalsIgnoringTrailingSeparator(other);
    }
    // By id, then by remainder with ASCII letters folded.
    friend bool operator<(const Path& first, const Path& second);

    // Keeps a path within what the event stores take: the directory prefix to 330
    // characters (ending in a separator) and the file name to 260.
    void truncate();
    void clear();

private:
    // Finds where the file name starts, after every change of the id or the remainder.
    void findFileName();
    // Where the file name starts in `remainder` (which a move may have emptied).
    std::size_t nameStartIn(const std::wstring& remainder) const {
        return std::min<std::size_t>(nameStart_, remainder.size());
    }

    std::uint32_t id_ = 0;
    // Kept rather than searched for: the file name, extension and folder of the paths are
    // asked again and again by every stage (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: 3,500 file names searched for 0.33 M instructions and 908 truncations 0.09 M,
    // against 0.02 M for the truncations and 0.09 M more for making the paths with the place
    // kept). In what was padding beside the id.
    std::uint32_t nameStart_ = 0;
    std::wstring remainder_;
};
