#include "ETWMonitorCommon/Utility/FileUtils.h"

#include <cwchar>
#include <fstream>
#include <locale>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "platform/base/RegularFile.h"

namespace fs = boost::filesystem;

namespace utils {
namespace {

// The bytes of a regular file; empty when it cannot be opened or a read fails. No cap:
// the callers read files that a setting names, whatever their size.
std::string readBytes(const fs::path& path) {
    return platform_base::readWholeRegularFile(path.string(), platform_base::kNoSizeLimit).content;
}

// The bytes through the global locale's conversion, as a wide file stream reads them: up to
// the first byte the conversion rejects or an incomplete last character. Empty when the
// conversion throws (the strict UTF-8 facet of makeUtf8Locale does so to fail the read; a
// stream used to swallow the exception and end at some buffer boundary before the byte).
std::wstring decodeWithGlobalLocale(const std::string& bytes) {
    using Convert = std::codecvt<wchar_t, char, std::mbstate_t>;
    const std::locale global;
    const auto& convert = std::use_facet<Convert>(global);
    std::wstring text(bytes.size(), L'\0');  // never more characters than bytes
    std::mbstate_t state{};
    const char* fromNext = nullptr;
    wchar_t* toNext = nullptr;
    try {
        convert.in(state, bytes.data(), bytes.data() + bytes.size(), fromNext, text.data(),
                   text.data() + text.size(), toNext);
    } catch (...) {
        return {};
    }
    text.resize(static_cast<std::size_t>(toNext - text.data()));
    return text;
}

template <class Char>
bool writeWhole(const fs::path& path, const Char* data, std::size_t length,
                std::ios_base::openmode mode) {
    std::basic_ofstream<Char> out(path.string(), mode | std::ios::out);
    out.write(data, static_cast<std::streamsize>(length));
    // Closing flushes; a full disk or a failing device is only seen then.
    out.close();
    return !out.fail();
}

}  // namespace

// On this platform text and binary mode read the same bytes.
std::string readFile(const fs::path& path, bool /*binary*/) {
    return readBytes(path);
}

std::wstring readWideFile(const fs::path& path, bool /*binary*/) {
    return decodeWithGlobalLocale(readBytes(path));
}

bool writeFile(const fs::path& path, const char* data, std::size_t length,
               std::ios_base::openmode mode) {
    return writeWhole(path, data, length, mode);
}

bool writeWideFile(const fs::path& path, const wchar_t* data, std::size_t length,
                   std::ios_base::openmode mode) {
    return writeWhole(path, data, length, mode);
}

std::uint64_t directorySize(const fs::path& path) {
    std::uint64_t total = 0;
    for (fs::recursive_directory_iterator it(path), end; it != end; ++it) {
        boost::system::error_code ec;
        if (fs::is_directory(it->status(ec))) {
            continue;
        }
        const auto size = fs::file_size(it->path(), ec);
        if (!ec) {
            total += size;
        }
    }
    return total;
}

fs::path makeAbsolute(const fs::path& path, const fs::path& base) {
    if (path.has_root_directory()) {
        return path;
    }
    return (base / path).lexically_normal();
}

std::vector<std::wstring> expandWildcardPath(const std::wstring& pattern) {
    std::vector<std::wstring> found;
    const auto star = pattern.find(L'*');
    if (star == std::wstring::npos || pattern.find(L'*', star + 1) != std::wstring::npos) {
        return found;
    }
    // An unconvertible half becomes empty: an empty prefix is no folder, and an empty
    // suffix names the listed folders themselves, which are never results.
    const fs::path prefix(wideToUtf8(pattern.substr(0, star)));
    const std::string suffix = wideToUtf8(pattern.substr(star + 1));
    boost::system::error_code ec;
    if (!fs::is_directory(prefix, ec)) {
        return found;
    }
    for (fs::directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code entryEc;
        if (!fs::is_directory(it->status(entryEc))) {
            continue;
        }
        const fs::path candidate = !suffix.empty() && suffix.front() == '/'
                                       ? fs::path(it->path().string() + suffix)
                                       : it->path() / suffix;
        const auto status = fs::status(candidate, entryEc);
        if (fs::exists(status) && !fs::is_directory(status)) {
            found.push_back(utf8ToWide(candidate.string()));
        }
    }
    return found;
}

}  // namespace utils
