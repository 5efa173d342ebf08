#include "endpoint/framework/Pkgid.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "endpoint/framework/AccountLookups.h"
#include "endpoint/framework/ByteBuffer.h"
#include "endpoint/framework/FrameworkEventLog.h"
#include "legacy/norvjson/Writer.h"

namespace {

constexpr std::size_t kPkgidReadPiece = 0x8000;
constexpr std::uint64_t kPkgidSizeLimit = 0x80000000ULL;
constexpr unsigned kPkgidNestingLimit = 500;

struct CategoryWord {
    std::string_view word;
    std::uint64_t mask;
};

constexpr CategoryWord kCategoryWords[] = {
    {"desktop", kProductCategoryDesktop},
    {"server", kProductCategoryServer},
    {"protected_vm", kProductCategoryProtectedVm},
    {"tarn", kProductCategoryTarn},
    {"wick", kProductCategoryWick},
    {"server_mail", kProductCategoryServerMail},
    {"server_gateway", kProductCategoryServerGateway},
    {"server_file", kProductCategoryServerFile},
};

struct ByteBufferFree {
    void operator()(ByteBuffer* buffer) const { ByteBuffer::free(buffer); }
};
using ByteBufferPtr = std::unique_ptr<ByteBuffer, ByteBufferFree>;

std::string textOf(const norvjson::value& member) {
    const norvjson::string text = member.get_string("");
    const char* narrow = text.c_str("");
    return narrow != nullptr ? std::string(narrow) : std::string();
}

// The member's value, or undefined when it is not of the kind asked for.
norvjson::value arrayOrNone(const norvjson::value& member) {
    return member.is_array() ? member : norvjson::value();
}

// Reads the members in the file's order of importance; the first failure names its reason.
class PkgidMemberReader {
public:
    PkgidMemberReader(const norvjson::value& root, const std::string& path)
        : root_(root), path_(path) {}

    bool requiredText(const char* name, std::string& out) {
        out = textOf(root_[name]);
        return !out.empty() || fail(name);
    }
    void optionalText(const char* name, std::string& out) { out = textOf(root_[name]); }
    bool requiredObject(const char* name, norvjson::value& out) {
        out = root_[name];
        return out.is_object() || fail(name);
    }
    bool category(std::uint64_t& mask) {
        const std::string word = textOf(root_["product_category"]);
        for (const CategoryWord& known : kCategoryWords) {
            if (known.word == word) {
                mask = known.mask;
                return true;
            }
        }
        return fail("unknown product_category from pkgid");
    }
    bool version(PkgidInfo& info) {
        const norvjson::value version = root_["version"];
        if (!version.is_array() || version.size() != 4) {
            return fail("version");
        }
        for (std::uint32_t i = 0; i < 4; ++i) {
            const norvjson::value part = version.at(i);
            if (!part.is_int()) {
                return fail("version");
            }
            // Above 2147483647 only the low 32 bits are kept.
            info.version[i] = part.get_int(0);
        }
        char text[64];
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", info.version[0], info.version[1],
                      info.version[2], info.version[3]);
        info.versionText = text;
        return true;
    }
    const norvjson::value& root() const { return root_; }

private:
    bool fail(const char* reason) {
        std::fprintf(stderr, "Cannot parse %s: %s\n", path_.c_str(), reason);
        return false;
    }

    norvjson::value root_;
    const std::string& path_;
};

bool readPkgidMembers(PkgidMemberReader& reader, PkgidInfo& info) {
    const norvjson::value& root = reader.root();
    if (!reader.requiredText("product_info", info.product_info) ||
        !reader.requiredText("product_info_short", info.product_info_short) ||
        !reader.requiredText("copyright", info.copyright) ||
        !reader.requiredText("bug_url", info.bug_url)) {
        return false;
    }
    reader.optionalText("help_url", info.help_url);
    if (!reader.requiredText("ce_product", info.ce_product)) {
        return false;
    }
    reader.optionalText("package_format_extension", info.package_format_extension);
    if (!reader.requiredText("product_name", info.product_name) ||
        !reader.requiredText("andvar_identification_tag", info.andvar_identification_tag) ||
        !reader.requiredText("andvar_app_type", info.andvar_app_type) ||
        !reader.requiredText("product_website", info.product_website)) {
        return false;
    }
    reader.optionalText("product_domain", info.product_domain);
    if (!reader.requiredText("app_id", info.app_id) || !reader.category(info.product_category) ||
        !reader.requiredText("product_provider", info.product_provider) ||
        !reader.requiredText("product_vendor", info.product_vendor)) {
        return false;
    }
    info.product_extended_codes = arrayOrNone(root["product_extended_codes"]);
    info.product_additional_codes = root["product_additional_codes"];
    if (!info.product_additional_codes.is_object()) {
        if (EventLogBase* sink = frameworkEventLog) {
            sink->logFormatted(0, "Cannot parse pkgid member 'product_additional_codes'");
        }
        info.product_additional_codes = norvjson::value();
    }
    std::string group;
    if (!reader.requiredText("daemons_group", group)) {
        return false;
    }
    gid_t gid = 0;
    info.daemons_group =
        groupIdByName(group.c_str(), &gid) == 0 ? static_cast<std::int32_t>(gid) : 0;
    info.supported_features = arrayOrNone(root["supported_features"]);
    if (!reader.requiredObject("product_features", info.product_features) ||
        !reader.requiredObject("daemons", info.daemons) ||
        !reader.requiredObject("agents", info.agents) ||
        !reader.requiredObject("paths", info.paths)) {
        return false;
    }
    info.langs = arrayOrNone(root["langs"]);
    return reader.version(info);
}

// The whole file, or null after a line on standard error.
ByteBufferPtr readPkgidFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        std::fprintf(stderr, "Cannot open file %s: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    ByteBufferPtr content(ByteBuffer::create(0));
    if (!content) {
        fatalOutOfMemory();
    }
    char piece[kPkgidReadPiece];
    for (;;) {
        const ssize_t got = read(fd, piece, sizeof piece);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "Cannot read from file %s: %s\n", path.c_str(),
                         std::strerror(errno));
            close(fd);
            return nullptr;
        }
        if (ByteBuffer::append(content.get(), piece, static_cast<std::size_t>(got)) == nullptr) {
            fatalOutOfMemory();
        }
        // No point holding more of a file that is refused anyway.
        if (ByteBuffer::size(content.get()) >= kPkgidSizeLimit) {
            break;
        }
    }
    close(fd);
    if (ByteBuffer::size(content.get()) >= kPkgidSizeLimit) {
        std::fprintf(stderr, "Invalid data in %s\n", path.c_str());
        return nullptr;
    }
    return content;
}

}  // namespace

void PkgidInfo::free(PkgidInfo* info) {
    delete info;
}

PkgidInfoPtr loadPkgidInfo(const char* directory) {
    if (directory == nullptr) {
        return nullptr;
    }
    const std::string path = std::string(directory) + "/pkgid";
    const ByteBufferPtr content = readPkgidFile(path);
    if (!content) {
        return nullptr;
    }
    const std::size_t length = ByteBuffer::size(content.get());
    // Length 0 would mean "up to the terminator"; an empty file is simply not JSON.
    const norvjson::value root =
        length == 0 ? norvjson::value()
                    : norvjson::value::from_string(
                          reinterpret_cast<const char*>(ByteBuffer::data(content.get())), length, 0,
                          kPkgidNestingLimit);
    if (root.is_undefined()) {
        std::fprintf(stderr, "Bad format of %s\n", path.c_str());
        return nullptr;
    }
    PkgidInfoPtr info(new PkgidInfo);
    PkgidMemberReader reader(root, path);
    if (!readPkgidMembers(reader, *info)) {
        return nullptr;
    }
    info->productPair = ProductPair{info->ce_product, info->versionText};
    return info;
}

void writeProductParams(const ProductPair& pair, norvjson::writer<char>& writer,
                        const char* method) {
    writer.writeValue("method", method);
    writer.beginObject("params");
    writer.writeValue("product", pair.product.c_str());
    writer.writeValue("version", pair.version.c_str());
}
