#pragma once
// The endpoint product's "pkgid" file: JSON text describing the installation (product texts
// and version, category, daemons with the Unix-domain sockets of their plug-ins, directories).
// loadPkgidInfo reads it whole into a PkgidInfo; writeProductParams writes the product pair
// that configuration-engine requests carry.
//
// The reader never throws: every failure is one line on the standard error stream and a null
// result. Members are read as text with norvjson's get_string (a missing member is the empty
// text); required texts must not be empty, required containers must be objects. A member
// the reader keeps as JSON is a value on the parsed document, shared with the record.

#include <cstdint>
#include <memory>
#include <string>

#include "legacy/norvjson/Value.h"

namespace norvjson {
template <typename Char>
class writer;
}

// Category masks of `product_category`; the server kinds carry the server bit and a kind bit.
inline constexpr std::uint64_t kProductCategoryDesktop = 0x1;
inline constexpr std::uint64_t kProductCategoryServer = 0x4;
inline constexpr std::uint64_t kProductCategoryProtectedVm = 0x8;
inline constexpr std::uint64_t kProductCategoryTarn = 0x10;
inline constexpr std::uint64_t kProductCategoryWick = 0x20;
inline constexpr std::uint64_t kProductCategoryServerMail = 0x10004;
inline constexpr std::uint64_t kProductCategoryServerGateway = 0x20004;
inline constexpr std::uint64_t kProductCategoryServerFile = 0x80004;

// The product name and version text that configuration-engine requests carry.
struct ProductPair {
    std::string product;
    std::string version;
};

struct PkgidInfo {
    std::int32_t version[4] = {0, 0, 0, 0};
    std::string versionText;  // "%d.%d.%d.%d"
    std::string product_info;
    std::string product_info_short;
    std::string copyright;
    std::string bug_url;
    std::string help_url;
    std::string ce_product;
    std::string package_format_extension;
    std::string product_name;
    std::string andvar_identification_tag;
    std::string product_provider;
    std::string product_vendor;
    norvjson::value product_extended_codes;    // an array, or undefined
    norvjson::value product_additional_codes;  // an object, or undefined
    std::string andvar_app_type;
    std::string product_website;
    std::string product_domain;
    std::string app_id;
    std::uint64_t product_category = 0;
    norvjson::value supported_features;  // an array, or undefined
    norvjson::value product_features;
    norvjson::value daemons;
    norvjson::value agents;
    std::int32_t daemons_group = 0;  // 0 when the group does not exist
    norvjson::value paths;
    norvjson::value langs;  // an array, or undefined
    ProductPair productPair;

    // Null is allowed.
    static void free(PkgidInfo* info);
};

struct PkgidInfoDeleter {
    void operator()(PkgidInfo* info) const { PkgidInfo::free(info); }
};
using PkgidInfoPtr = std::unique_ptr<PkgidInfo, PkgidInfoDeleter>;

// Reads "<directory>/pkgid"; null (with a line on standard error) when it cannot be read or
// does not describe a product.
PkgidInfoPtr loadPkgidInfo(const char* directory);

// Writes "method": method, then opens "params" with "product" and "version" from the pair;
// the caller adds further members and closes the object.
void writeProductParams(const ProductPair& pair, norvjson::writer<char>& writer,
                        const char* method);
