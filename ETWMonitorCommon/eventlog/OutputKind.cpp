#include "ETWMonitorCommon/eventlog/OutputKind.h"

#include <array>

namespace {

struct KindName {
    std::string_view name;
    int kind;
};

// Order matters: a prefix of several names selects the first.
constexpr std::array<KindName, 6> kKindNames{{
    {"pbd", output_kind::EventLog},
    {"db", output_kind::Database},
    {"server", output_kind::Server},
    {"stress", output_kind::Stress},
    {"txt", output_kind::Sequence},
    {"seq", output_kind::Sequence},
}};

template <typename CharT>
constexpr CharT asciiLower(CharT c) {
    return c >= CharT('A') && c <= CharT('Z') ? static_cast<CharT>(c - CharT('A') + CharT('a')) : c;
}

// True when `text` (of `length` characters) is a prefix of `known`, ignoring ASCII case.
template <typename CharT>
bool beginsKnownName(const CharT* text, std::size_t length, std::string_view known) {
    if (length > known.size()) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (asciiLower(text[i]) != static_cast<CharT>(known[i])) {
            return false;
        }
    }
    return true;
}

template <typename CharT>
int kindFromName(const CharT* name, std::size_t length) {
    for (const KindName& entry : kKindNames) {
        if (beginsKnownName(name, length, entry.name)) {
            return entry.kind;
        }
    }
    return output_kind::Unknown;
}

}  // namespace

int outputKindFromName(const wchar_t* name, std::size_t length) {
    return kindFromName(name, length);
}

std::vector<int> parseOutputKinds(std::wstring_view text) {
    std::vector<int> kinds;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(L';', start);
        const std::wstring_view piece = text.substr(
            start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
        const int kind = outputKindFromName(piece.data(), piece.size());
        if (kind != output_kind::Unknown) {
            kinds.push_back(kind);
        }
        if (end == std::wstring_view::npos) {
            return kinds;
        }
        start = end + 1;
    }
}

int outputKindFromPath(const boost::filesystem::path& path) {
    // The narrow form needs no character conversion, so no file name can make it throw;
    // the names compared are ASCII.
    const std::string extension = path.extension().string();
    if (extension.empty()) {
        return output_kind::Sequence;
    }
    const char* rest = extension.data() + 1;
    const std::size_t length = extension.size() - 1;
    if (beginsKnownName(rest, length, "pbd")) {
        return output_kind::EventLog;
    }
    if (beginsKnownName(rest, length, "rp")) {
        return output_kind::RawPackets;
    }
    return output_kind::Sequence;
}

std::wstring_view outputKindExtension(int kind) {
    switch (kind) {
        case 1:
        case output_kind::Database:
        case 3:
            return L".db";
        case output_kind::Server:
            return L".server";
        case output_kind::Stress:
            return L".stress";
        case output_kind::EventLog:
            return L".pbd";
        case output_kind::RawPackets:
            return L".rp";
        default:
            return L".seq";
    }
}

bool isDatabaseKind(int kind) {
    return kind >= 1 && kind <= 3;
}

bool isServerKind(int kind) {
    return kind == output_kind::Server || kind == output_kind::Stress;
}

bool writesEventsToStandardOutput(std::wstring_view outputFormat) {
    for (const int kind : parseOutputKinds(outputFormat)) {
        if (kind == output_kind::EventLog || kind == output_kind::Sequence) {
            return true;
        }
    }
    return false;
}

bool isFileKind(int kind) {
    return kind < 1 || kind > 5;
}
