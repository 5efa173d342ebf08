#include "ETWMonitorCommon/Utility/FileUtils.h"

#include <fstream>
#include <sstream>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace fs = boost::filesystem;

namespace utils {
namespace {

template <class Char>
std::basic_string<Char> readWhole(const fs::path& path, bool binary) {
    std::basic_ifstream<Char> in(path.string(),
                                 binary ? std::ios::in | std::ios::binary : std::ios::in);
    if (in.fail()) {
        return {};
    }
    std::basic_ostringstream<Char> out;
    // An empty file makes operator<< set failbit on `out`; its text is still empty.
    out << in.rdbuf();
    // A read that broke off part-way is not the file's content.
    return in.bad() ? std::basic_string<Char>() : std::move(out).str();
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

std::string readFile(const fs::path& path, bool binary) {
    return readWhole<char>(path, binary);
}

std::wstring readWideFile(const fs::path& path, bool binary) {
    return readWhole<wchar_t>(path, binary);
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
