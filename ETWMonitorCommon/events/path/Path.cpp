#include "ETWMonitorCommon/events/path/Path.h"

#include <algorithm>
#include <locale>
#include <optional>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ETWMonitorCommon/Utility/PathText.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "libwardhook/tutils/TextCase.h"

namespace {

constexpr std::size_t kMaxDirectoryPrefix = 330;
constexpr std::size_t kMaxFileName = 260;

// The order matters: parsing takes the first row whose token fits, and an id prints as the
// token of its first row ("%TMP%" rather than "%TEMP%"; "%PUBLIC%" parses to 30, not 87).
const std::vector<KnownPathToken> kTable = {
    {0, L""},
    {1, L"%SYSTEM%"},
    {2, L"%WINDIR%"},
    {3, L"%PROGRAMDATA%"},
    {4, L"%PROGRAMFILES%"},
    {5, L"%PROGRAMFILES(X86)%"},
    {6, L"%APPDATA%"},
    {7, L"%LOCALAPPDATA%"},
    {8, L"%HOME%"},
    {9, L"%TMP%"},
    {10, L"HKCU"},
    {11, L"HKLM"},
    {12, L"%RemovableDrive%"},
    {13, L"%RemoteDrive%"},
    {14, L"%CDROM%"},
    {15, L"%COMMONAPPDATA%"},
    {16, L"%COMMONDESKTOP%"},
    {17, L"%COMMONDOCUMENTS%"},
    {18, L"%COMMONPROGRAMS%"},
    {19, L"%COMMONSTARTMENU%"},
    {20, L"%COMMONSTARTUP%"},
    {21, L"%COMMONTEMPLATES%"},
    {22, L"%COMMONMUSIC%"},
    {23, L"%COMMONPICTURES%"},
    {24, L"%COMMONVIDEO%"},
    {25, L"%STARTMENU%"},
    {26, L"%STARTUP%"},
    {27, L"%DESKTOP%"},
    {28, L"%LOCALAPPDATALOW%"},
    {29, L"%CANARYFILE%"},
    {30, L"%PUBLIC%"},
    {9, L"%TEMP%"},
    {64, L""},
    {65, L"%APPLICATIONS%"},
    {66, L"%COMMONSTARTUPADMIN%"},
    {67, L"%COMMONSTARTUPOS%"},
    {68, L"%DESKTOPMAC%"},
    {69, L"%DOCUMENTSMAC%"},
    {70, L"%DOWNLOADSMAC%"},
    {71, L"%HOMEMAC%"},
    {72, L"%LIBRARY%"},
    {73, L"%LIBRARYAPPSUPPORT%"},
    {74, L"%LIBRARYEXTENSIONS%"},
    {75, L"%LIBRARYKEYCHAINS%"},
    {76, L"%LIBRARYPREFERENCES%"},
    {77, L"%VOLUMES%"},
    {78, L"%MOVIES%"},
    {79, L"%MUSICMAC%"},
    {80, L"%NET%"},
    {81, L"%PICTURESMAC%"},
    {82, L"%PROCSTARTBOOTBYADMIN%"},
    {83, L"%PROCSTARTBOOTBYOS%"},
    {84, L"%PROCSTARTUSERBYADMIN%"},
    {85, L"%PROCSTARTUSERBYOS%"},
    {86, L"%PROCSTARTUSERBYUSER%"},
    {87, L"%PUBLIC%"},
    {88, L"%SYSTEMLIBRARY%"},
    {89, L"%SYSTEMLIBRARYEXTENSIONS%"},
    {90, L"%SYSTEMLIBRARYPREFERENCES%"},
    {91, L"%TMPMAC%"},
    {92, L"%TMPDIRVAR%"},
    {93, L"%TMPLIBRARY"},  // no closing '%': stored paths carry this spelling
    {94, L"%TMPLOCALLIBRARY%"},
    {95, L"%TMPPRIVATE%"},
    {96, L"%USERLIBRARY%"},
    {97, L"%USERLIBRARYAPPSUPPORT%"},
    {98, L"%USERLIBRARYKEYCHAINS%"},
    {99, L"%USERLIBRARYPREFERENCES%"},
    {100, L"%USERSMAC%"},
    {101, L"%USERSSHARED%"},
    {256, L""},
    {257, L"%DESKTOPLINUX%"},
    {258, L"%DOCUMENTSLINUX%"},
    {259, L"%DOWNLOADSLINUX%"},
    {260, L"%HOMELINUX%"},
    {261, L"%VOLUMESLINUX%"},
    {262, L"%TMPLINUX%"},
    {263, L"%CRON%"},
    {264, L"%CRONHOURLY%"},
    {265, L"%CRONDAILY%"},
    {266, L"%CRONWEEKLY%"},
    {267, L"%ETCSYSTEMD%"},
    {268, L"%LIBSYSTEMD%"},
    {269, L"%USRLIBSYSTEMD%"},
    {270, L"%RUNSYSTEMD%"},
};

const std::unordered_map<std::wstring_view, std::uint32_t>& tokenMap() {
    static const auto map = [] {
        std::unordered_map<std::wstring_view, std::uint32_t> built;
        for (const auto& row : kTable) {
            built.emplace(row.token, row.id);  // the first row of a token wins
        }
        return built;
    }();
    return map;
}

std::wstring_view upToNul(std::wstring_view text) {
    return text.substr(0, text.find(L'\0'));
}

bool startsWith(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::size_t lastSeparator(std::wstring_view text, wchar_t separator) {
#if defined(__SSE2__)
    // Four characters at a time from the end, as a path's name is a dozen or more of them and
    // the search runs for every path made (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the 1,220 paths' searches 105 k instructions a character at a time, 57 k four
    // at a time; the known-path encoding 0.68 M to 0.64 M, the delivering thread 18.18 M to
    // 18.13 M).
    static_assert(sizeof(wchar_t) == 4, "four characters to a group");
    const __m128i wanted = _mm_set1_epi32(static_cast<int>(separator));
    std::size_t end = text.size();
    for (; end >= 4; end -= 4) {
        const __m128i group =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + end - 4));
        const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(group, wanted)));
        if (hits != 0) {
            // Each character's match sets four bits: the highest set bit's four names the last.
            return end - 4 + static_cast<std::size_t>(31 - __builtin_clz(hits)) / 4;
        }
    }
    return text.substr(0, end).rfind(separator);
#else
    return text.rfind(separator);
#endif
}

std::wstring joinWithSeparator(std::uint32_t id, const std::vector<std::wstring>& pieces,
                               bool separatorAfterLast) {
    const wchar_t separator = separatorFor(id);
    std::wstring joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        joined += pieces[i];
        const bool last = i + 1 == pieces.size();
        if ((!last || separatorAfterLast) && (pieces[i].empty() || pieces[i].back() != separator)) {
            joined += separator;
        }
    }
    return joined;
}

}  // namespace

const std::vector<KnownPathToken>& knownPathTable() {
    return kTable;
}

std::wstring_view knownPathToken(std::uint32_t id) {
    // By id, the token of its first row: a path's text form asks it for every path written,
    // and the search through the rows took 0.12 M instructions for 814 of them, 0.02 M by id
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes).
    // Sized from the table itself, so that a row of any id has its place.
    static const auto tokens = [] {
        std::vector<std::optional<std::wstring_view>> byId;
        for (const auto& row : kTable) {
            if (row.id >= byId.size()) {
                byId.resize(row.id + 1);
            }
            if (!byId[row.id]) {
                byId[row.id] = row.token;
            }
        }
        return byId;
    }();
    return id < tokens.size() && tokens[id] ? *tokens[id] : std::wstring_view();
}

bool isKnownPathToken(std::wstring_view text) {
    return tokenMap().count(text) != 0;
}

bool isKnownPathToken(std::string_view utf8Text) {
    if (utf8Text.empty()) {
        return false;
    }
    // A text that does not convert becomes empty, and must not pass as the root token.
    const std::wstring wide = utils::utf8ToWide(utf8Text);
    return !wide.empty() && isKnownPathToken(std::wstring_view(wide));
}

PathView::PathView(const Path& path) : id_(path.knownPathId()), remainder_(path.remainder()) {}

bool PathView::isPrefixOf(PathView other) const {
    return idsCompatible(id_, other.id_) && startsWith(other.remainder_, remainder_);
}

bool PathView::equalsIgnoringTrailingSeparator(PathView other) const {
    std::wstring_view theirs = other.remainder_;
    const wchar_t separator = separatorFor(id_);
    if (!theirs.empty() && theirs.back() == separator && !remainder_.empty() &&
        remainder_.back() != separator) {
        theirs.remove_suffix(1);
    }
    return idsCompatible(id_, other.id_) && remainder_ == theirs;
}

Path::Path(std::uint32_t id, std::wstring text) : Path(id, std::move(text), LowerCased{}) {
    if (!isLinuxId(id_)) {
        remainder_ = utils::toLower(std::move(remainder_));
        findFileName();
    }
}

Path::Path(std::uint32_t id, std::wstring text, LowerCased) : id_(id), remainder_(std::move(text)) {
    if (!isRootId(id_) && !remainder_.empty() && remainder_.front() == separatorFor(id_)) {
        remainder_.erase(0, 1);
    }
    findFileName();
}

void Path::assign(std::uint32_t id, std::wstring_view text, LowerCased) {
    id_ = id;
    // The one separator dropped from the view, not erased after the copy.
    if (!isRootId(id_) && !text.empty() && text.front() == separatorFor(id_)) {
        text.remove_prefix(1);
    }
    remainder_.assign(text);
    findFileName();
}

void Path::findFileName() {
    const std::size_t last = lastSeparator(remainder_, separator());
    nameStart_ = last == std::wstring::npos ? 0 : static_cast<std::uint32_t>(last + 1);
}

Path Path::fromText(std::wstring_view text, int osKind) {
    if (osKind < kOsKindWindows || osKind > kOsKindAny) {
        osKind = kOsKindAny;
    }
    const std::wstring_view stored = upToNul(text);

    Path path;
    path.remainder_.assign(stored);
    std::wstring expanded;
    std::wstring_view subject = stored;
    switch (osKind) {
        case kOsKindMac:
            path.id_ = known_path_ids::kMacRoot;
            break;
        case kOsKindLinux:
            path.id_ = known_path_ids::kLinuxRoot;
            break;
        default:
            path.id_ = known_path_ids::kWindowsRoot;
            break;
    }
    if (osKind == kOsKindMac || osKind == kOsKindLinux) {
        expanded = utils::expandEnvironmentVariables(path.remainder_);
        subject = expanded;
    }

    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    const auto prefixMatches = [&](std::wstring_view token) {
        for (std::size_t i = 0; i < token.size(); ++i) {
            if (ctype.toupper(token[i]) != ctype.toupper(subject[i])) {
                return false;
            }
        }
        return true;
    };
    for (const auto& row : kTable) {
        if (isRootId(row.id) || row.token.size() > subject.size() || !prefixMatches(row.token)) {
            continue;
        }
        std::size_t rest = row.token.size();
        if (rest < subject.size() && subject[rest] == separatorFor(row.id)) {
            ++rest;
        }
        path.id_ = row.id;
        path.remainder_.assign(subject.substr(rest));
        break;
    }

    if (osKind != kOsKindLinux) {
        path.remainder_ = utils::toLower(std::move(path.remainder_));
    }
    path.findFileName();
    return path;
}

Path Path::fromComponents(std::uint32_t id, const std::vector<std::wstring>& directories,
                          std::wstring_view fileName) {
    std::wstring text = joinWithSeparator(id, directories, true);
    text += fileName;
    return Path(id, std::move(text));
}

Path Path::fromParts(std::uint32_t id, const std::vector<std::wstring>& parts) {
    return Path(id, joinWithSeparator(id, parts, false));
}

std::wstring Path::toString(bool separatorWhenEmpty) const {
    const std::wstring_view token = knownPathToken(id_);
    const wchar_t separator = separatorFor(id_);
    std::wstring text;
    text.reserve(token.size() + 1 + remainder_.size());
    text += token;
    if (!token.empty() && token.back() != separator) {
        if (remainder_.empty() ? separatorWhenEmpty : remainder_.front() != separator) {
            text += separator;
        }
    }
    text += remainder_;
    return text;
}

std::uint32_t Path::rootKnownPathId() const {
    if (isWindowsId(id_)) {
        return known_path_ids::kWindowsRoot;
    }
    if (isMacId(id_)) {
        return known_path_ids::kMacRoot;
    }
    return known_path_ids::kLinuxRoot;
}

std::wstring_view Path::extension() const {
    const std::wstring_view name = fileName();
    const std::wstring_view beforeStream = name.substr(0, name.find(L':'));
    const std::size_t dot = beforeStream.rfind(L'.');
    return dot == std::wstring_view::npos ? std::wstring_view() : beforeStream.substr(dot + 1);
}

std::wstring_view Path::stem() const {
    const std::wstring_view name = fileName();
    const std::wstring_view ext = extension();
    if (ext.empty()) {
        return name;
    }
    // The extension views into the name; the stem ends at the '.' in front of it.
    return name.substr(0, static_cast<std::size_t>(ext.data() - name.data()) - 1);
}

std::wstring_view Path::streamName() const {
    const std::wstring_view name = fileName();
    const std::size_t colon = name.find(L':');
    return colon == std::wstring_view::npos ? std::wstring_view() : name.substr(colon + 1);
}

std::vector<std::wstring> Path::components() const {
    std::vector<std::wstring> parts;
    for (const std::wstring_view part : componentRange()) {
        parts.emplace_back(part);
    }
    return parts;
}

std::vector<std::wstring> Path::directoryComponents() const {
    std::vector<std::wstring> parts;
    for (const std::wstring_view part : ComponentRange(directoryPrefix(), separator())) {
        parts.emplace_back(part);
    }
    return parts;
}

Path::ComponentRange::Iterator::Iterator(std::wstring_view text, wchar_t separator,
                                         std::size_t start)
    : text_(text), separator_(separator), start_(start) {
    end_ = nextEnd();
}

std::size_t Path::ComponentRange::Iterator::nextEnd() const {
    if (start_ >= text_.size()) {
        return text_.size();
    }
    const std::size_t found = text_.find(separator_, start_);
    return found == std::wstring_view::npos ? text_.size() : found + 1;
}

Path::ComponentRange::Iterator& Path::ComponentRange::Iterator::operator++() {
    start_ = end_;
    end_ = nextEnd();
    return *this;
}

bool Path::equals(const Path& other) const {
    if (!idsCompatible(id_, other.id_)) {
        return false;
    }
    const std::wstring_view mine = upToNul(remainder_);
    const std::wstring_view theirs = upToNul(other.remainder_);
    if (mine.size() != theirs.size()) {
        return false;
    }
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    return std::equal(mine.begin(), mine.end(), theirs.begin(),
                      [&](wchar_t a, wchar_t b) { return ctype.toupper(a) == ctype.toupper(b); });
}

bool operator<(const Path& first, const Path& second) {
    if (first.id_ != second.id_) {
        return first.id_ < second.id_;
    }
    return tutils::ascii_wcscasecmp(first.remainder_.c_str(), second.remainder_.c_str()) < 0;
}

void Path::truncate() {
    // The prefix and the file name make up the remainder: when neither is too long, nothing
    // changes. Building it again for every path was 650 instructions a path of the parser's
    // (the parser 60.5 M to 58.9 M instructions for 6,800 packets, callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream).
    // The prefix ends at the last separator, the name starts after it: one search finds both
    // lengths (callgrind as above: truncate 850 k instructions to 417 k over 4,000 paths, where
    // the prefix and the name searched for it each). The place is now kept with the path.
    const std::size_t prefixLength = nameStartIn(remainder_);
    if (prefixLength <= kMaxDirectoryPrefix && remainder_.size() - prefixLength <= kMaxFileName) {
        return;
    }
    std::wstring prefix = directoryPrefixW();
    if (prefix.size() > kMaxDirectoryPrefix) {
        prefix.resize(kMaxDirectoryPrefix);
        wchar_t& last = prefix.back();
        if (last != L'/' && last != L'\\' && last != L':') {
            last = separator();
        }
    }
    const std::wstring_view name = fileName();
    prefix += name.substr(0, std::min(name.size(), kMaxFileName));
    remainder_ = std::move(prefix);
    findFileName();
}

void Path::clear() {
    id_ = known_path_ids::kWindowsRoot;
    remainder_.clear();
    nameStart_ = 0;
}
