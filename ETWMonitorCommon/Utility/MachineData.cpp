/*
 * Gathers what the agent reports about its machine and turns it into plain values or text. The
 * version readers go through the macOS version property lists, host name and architecture come
 * from uname, memory from sysconf, and the management agent's id from an ini file. The version
 * path runs from readOsVersionList over plistString into the OsVersion constructor, whose numeric
 * parts currentOsDescription then packs. Nothing is cached between calls, so each reader asks the
 * system or the file again. Failures come back as empty, zero, nil or false results.
 */
#include "ETWMonitorCommon/Utility/MachineData.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "ETWMonitorCommon/Utility/CoreFoundationText.h"
#include "ETWMonitorCommon/Utility/FileUtils.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/IpAddress.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "libwardhook/tutils/TextCase.h"
#include "platform/CoreFoundation/CoreFoundation.h"
#include "platform/Foundation/Foundation.h"
#include "platform/Foundation/NSProcessInfo.h"

namespace machine_data {

namespace {

// A piece with an optional sign and decimal digits whose value fits in 32 bits; a leading
// '-' negates the value modulo 2^32.
std::optional<std::uint32_t> readPart(std::string_view piece) {
    // Digits are gathered in 64 bits and checked after each one, so the value is at most 2^32 - 1
    // before the next multiplication and the sum can't overflow. "4294967296" is refused at its
    // last digit; "-1" yields 4294967295.
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    // An empty piece, or a sign with nothing after it, is no number; without this test it would
    // read as 0.
    if (piece.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    const auto part = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - part) : part;
}

// The server edition's list wins over the plain one: it names the server product.
constexpr std::array<const char*, 2> kOsVersionLists{
    "/System/Library/CoreServices/ServerVersion.plist",
    "/System/Library/CoreServices/SystemVersion.plist",
};

// The property list of a macOS system path as a dictionary; empty when the file is missing,
// is no property list, or holds something else.
utils::CFRef<CFDictionaryRef> readPlistDictionary(const char* macPath) {
    // A missing file and an empty one both arrive here as no bytes and end the same way.
    const std::string bytes = utils::readFile(platform::foundation::systemPath(macPath), true);
    if (bytes.empty()) {
        return {};
    }
    const utils::CFRef<CFDataRef> data = utils::makeCFData(bytes.data(), bytes.size());
    utils::CFRef<CFTypeRef> list(CFPropertyListCreateWithData(
        kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
    // A property list may have an array, a string or another type at its root, so the type is
    // checked before the cast below.
    if (!list || CFGetTypeID(list.get()) != CFDictionaryGetTypeID()) {
        return {};
    }
    // Both `list` and the returned reference release the object when they go, so the second owner
    // needs a retain of its own.
    CFRetain(list.get());
    return utils::CFRef<CFDictionaryRef>(static_cast<CFDictionaryRef>(list.get()));
}

// The first of the version lists that can be read.
utils::CFRef<CFDictionaryRef> readOsVersionList() {
    // A server list that exists but can't be parsed doesn't end the search; the plain list is
    // tried next.
    for (const char* path : kOsVersionLists) {
        if (auto dictionary = readPlistDictionary(path)) {
            return dictionary;
        }
    }
    return {};
}

// The text under a key path (keys joined by '.', each but the last naming a dictionary);
// empty when a step is missing or the value is no string.
std::string plistString(CFDictionaryRef dictionary, std::string_view keyPath) {
    // Walks down one dictionary per key. For "A.B" the first pass looks up "A" in the root and
    // cuts the path to "B"; the second finds no dot, looks up "B" and leaves the loop. The values
    // are borrowed from their dictionaries, so the caller must hold `dictionary` until the text
    // has been copied out.
    CFTypeRef value = dictionary;
    while (value != nullptr) {
        if (CFGetTypeID(value) != CFDictionaryGetTypeID()) {
            return {};
        }
        const std::size_t dot = keyPath.find('.');
        const std::string_view key = keyPath.substr(0, dot);
        const utils::CFRef<CFStringRef> keyString = utils::makeCFString(key.data(), key.size());
        if (!keyString) {
            return {};
        }
        value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(value), keyString.get());
        if (dot == std::string_view::npos) {
            break;
        }
        keyPath.remove_prefix(dot + 1);
    }
    // Reached with null when a key was missing, and with a value of some type when the last key
    // was found; only a string is converted.
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
        return {};
    }
    return utils::cfStringToString(static_cast<CFStringRef>(value));
}

// The management agent's settings; it owns the file, this agent only reads it.
constexpr const char* kManagementAgentConfig =
    "/Library/Application Support/com.norv.zoaadmin.agent/config.cfg";

// Exactly the 8-4-4-4-12 form; the general parser would also take braces or no hyphens.
std::optional<boost::uuids::uuid> parseHyphenatedUuid(std::wstring_view text) {
    // Only trailing white space is forgiven. A leading blank makes the text 37 characters long and
    // fails the length test.
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back()))) {
        text.remove_suffix(1);
    }
    if (text.size() != 36) {
        return std::nullopt;
    }
    // The length is already known to be 36, so the four hyphen places exist and the other 32
    // places must be hexadecimal digits.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        const wchar_t c = text[i];
        const bool hex =
            (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
        if (hyphenPlace ? c != L'-' : !hex) {
            return std::nullopt;
        }
    }
    return utils::tryUuidFromString(text.data(), text.size(), true);
}

std::optional<utsname> readUname() {
    utsname names{};
    if (::uname(&names) != 0) {
        return std::nullopt;
    }
    return names;
}

}  // namespace

// The nil UUID stands for every failure, so a caller can't tell a missing file from a malformed
// id.
boost::uuids::uuid readProductInstanceId(const std::string& path) {
    try {
        std::wifstream in(path);
        if (!in) {
            return {};
        }
        // The locale must be set before the parser reads, because it decides how the file's bytes
        // become wide characters.
        in.imbue(utils::makeUtf8Locale(false));
        boost::property_tree::wptree ini;
        boost::property_tree::ini_parser::read_ini(in, ini);
        // Only a key outside every section counts: a section of that name holds no value.
        const auto found = ini.find(L"ProductInstanceID");
        if (found == ini.not_found() || !found->second.empty()) {
            return {};
        }
        return parseHyphenatedUuid(found->second.data()).value_or(boost::uuids::uuid{});
    } catch (const std::exception&) {
        // Unreadable bytes and invalid ini text alike: the id is simply unknown.
        return {};
    }
}

boost::uuids::uuid readManagementAgentInstanceId() {
    return readProductInstanceId(platform::foundation::systemPath(kManagementAgentConfig));
}

bool hostName(std::wstring& name) {
    const std::optional<utsname> names = readUname();
    if (!names) {
        return false;
    }
    // Assigned only after uname has succeeded, which keeps the caller's string untouched on
    // failure.
    name = utils::utf8ToWide(names->nodename);
    return true;
}

std::optional<std::wstring> hostName() {
    std::wstring name;
    if (!hostName(name)) {
        return std::nullopt;
    }
    return name;
}

std::optional<in_addr> parseIpv4(const std::string& text) {
    in_addr address{};
    // inet_pton returns 1 only for a complete address; 0 means malformed text and -1 an
    // unsupported family. Short forms such as "10.1" are refused.
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return address;
}

std::optional<in6_addr> parseIpv6(const std::string& text) {
    in6_addr address{};
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return address;
}

std::wstring_view osArchitectureName(OsArchitecture architecture) {
    switch (architecture) {
        case X86_32:
            return L"x86-32";
        case X86_64:
            return L"x86-64";
    }
    // Reached when an integer outside the enumeration was cast to it. With no default case,
    // compilers can still warn about an enumerator that lacks a name.
    return {};
}

// Version 14.2.1 packs to 0x000E000200010000. When no version list can be read, the parts are 0
// and so is the packed version.
OsDescription currentOsDescription() {
    const OsVersion version = readOsVersion();
    return OsDescription{packVersion(version.major(), version.minor(), version.patch(), 0), "mac",
                         "64", false};
}

std::int64_t physicalMemoryMiB() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which must not get into the product.
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    // The division drops a partial MiB: 4194304 pages of 4096 bytes give 16384.
    return static_cast<std::int64_t>(pages) * pageSize / 1048576;
}

std::int64_t physicalMemoryBytes() {
    // Built on the MiB count, so the result is a multiple of 2^20 and may lie below the exact
    // size; it is 0 when the size is unknown.
    return physicalMemoryMiB() << 20;
}

std::optional<std::wstring> machineArchitecture() {
    const std::optional<utsname> names = readUname();
    if (!names) {
        return std::nullopt;
    }
    return utils::utf8ToWide(names->machine);
}

bool isOperatingSystemAtLeast(int major, int minor, int patch) {
    return platform::foundation::isOperatingSystemAtLeastVersion({major, minor, patch});
}

bool isFullDiskAccessSupported() {
    return isOperatingSystemAtLeast(10, 14, 0);
}

// An empty path list ends like a list of missing files, with the error logged and false returned.
bool hasFullDiskAccess(const std::vector<std::string>& paths, IReporting* reporting) {
    bool anyExists = false;
    for (const std::string& path : paths) {
        const std::string onDisk = platform::foundation::systemPath(path);
        struct stat status {};
        // A path that stat can't reach says nothing about the permission, so it is skipped rather
        // than counted as a refusal.
        if (::stat(onDisk.c_str(), &status) != 0) {
            continue;
        }
        // One existing but unreadable file settles the answer; later paths aren't probed and
        // nothing is logged.
        if (::access(onDisk.c_str(), R_OK) != 0) {
            return false;
        }
        anyExists = true;
    }
    if (!anyExists) {
        logFormatted(reporting, ReportingLevelError,
                     "Full Disk Access couldn't be verified, no file from the specified list "
                     "exists!");
    }
    return anyExists;
}

OsVersion readOsVersion() {
    const utils::CFRef<CFDictionaryRef> list = readOsVersionList();
    if (!list) {
        return OsVersion();
    }
    // The blank is added even if an entry is missing, so a list with neither entry gives the text
    // " ", which compares unequal to the empty text of an unreadable list. All parts are 0 in both
    // cases.
    return OsVersion(plistString(list.get(), "ProductVersion") + " " +
                     plistString(list.get(), "ProductBuildVersion"));
}

std::optional<std::string> readOsProductName() {
    const utils::CFRef<CFDictionaryRef> list = readOsVersionList();
    return list ? plistString(list.get(), "ProductName") : std::string();
}

// "14.2.1 23C71" gives 14, 2 and 1. "14.2 23C71" gives 14 and 2, then stops at "23C71", so patch
// stays unset and reads as 0. `rest` views text_, which must already hold its final value here.
OsVersion::OsVersion(std::string text) : text_(std::move(text)) {
    std::optional<std::uint32_t>* const parts[] = {&major_, &minor_, &patch_};
    std::string_view rest = text_;
    for (std::optional<std::uint32_t>* part : parts) {
        const std::size_t end = rest.find_first_of(" .");
        *part = readPart(rest.substr(0, end));
        // Parts after the first failure stay unset even if later pieces are numbers: "14..1" stops
        // at the empty second piece. A piece that ends the text is still stored before the return.
        if (!*part || end == std::string_view::npos) {
            return;
        }
        rest.remove_prefix(end + 1);
    }
}

// The position in this array is the family code, so the order must match the codes listed in the
// header.
constexpr std::array<std::string_view, 4> kOsFamilyNames{"Windows", "OSX", "Linux", "Any"};

std::string_view osFamilyName(OsFamily family) {
    // The code is signed, so negative values such as the -1 of osFamilyFromName need the lower
    // bound before the index is converted.
    return family >= 0 && family < static_cast<OsFamily>(kOsFamilyNames.size())
               ? kOsFamilyNames[static_cast<std::size_t>(family)]
               : std::string_view();
}

OsFamily osFamilyFromName(std::wstring_view name) {
    for (std::size_t i = 0; i < kOsFamilyNames.size(); ++i) {
        const std::string_view candidate = kOsFamilyNames[i];
        // The sizes must be compared first, because std::equal takes only the start of the second
        // range and would read past a shorter candidate.
        if (name.size() == candidate.size() &&
            std::equal(name.begin(), name.end(), candidate.begin(), [](wchar_t a, char b) {
                return tutils::ascii_wcstolower(a) ==
                       static_cast<wchar_t>(tutils::ascii_tolower(b));
            })) {
            return static_cast<OsFamily>(i);
        }
    }
    return -1;
}

// Takes bytes from the most significant down. For 0x001A2B3C4D5E with eui64 false, index 5 shifts
// by 40 and gives "00", index 4 shifts by 32 and gives "1A". Bits above the low 48 are ignored for
// a 6-byte address.
std::string formatMacAddress(const MacAddress& address) {
    const int byteCount = address.eui64 ? 8 : 6;
    std::string text;
    text.reserve(static_cast<std::size_t>(byteCount) * 3);
    for (int index = byteCount - 1; index >= 0; --index) {
        text += fmt::format("{:02X}", (address.value >> (index * 8)) & 0xFF);
        if (index != 0) {
            text += '-';
        }
    }
    return text;
}

std::string ipv4ToString(const in_addr& address) {
    // A failed conversion becomes empty text, so callers get no separate error.
    return utils::ipAddressToString(utils::IpAddress(address)).value_or(std::string());
}

std::string ipv6ToString(const in6_addr& address) {
    return utils::ipAddressToString(utils::IpAddress(address)).value_or(std::string());
}

}  // namespace machine_data
