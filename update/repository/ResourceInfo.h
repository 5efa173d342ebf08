#pragma once
// The records that the repository manifest's resource sections are read into. All are plain
// values: they own their texts, lists and nested records and keep no reference into the
// manifest document. Texts are held exactly as the document gives them; nothing is validated.
//
// Each record lists its fields once, as (JSON key, member) pairs in document order, through
// its static `fields`: the readers (ManifestResourceReaders.h) and the text form
// (ManifestRenderings.h) both walk that list, and every label is the key followed by ": ".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct PackageInfo {
    std::string name;
    std::optional<std::int64_t> version_id_from;
    std::optional<std::int64_t> version_id_to;

    template <typename Self, typename F>
    static void fields(Self& self, F&& f) {
        f("name", self.name);
        f("version_id_from", self.version_id_from);
        f("version_id_to", self.version_id_to);
    }
    bool operator==(const PackageInfo&) const = default;
};

// Read from the "collection" object of the section that an application's "eula" or
// "terms_of_use" names; unlike a collection resource, version and version_id are optional.
struct CollectionInfo {
    std::string id;
    std::string path;
    std::int32_t format = 0;
    std::string hash;
    std::optional<std::string> hash_sha256;
    std::optional<std::string> version;
    std::optional<std::int64_t> version_id;
    std::vector<std::string> tags;

    template <typename Self, typename F>
    static void fields(Self& self, F&& f) {
        f("id", self.id);
        f("path", self.path);
        f("format", self.format);
        f("hash", self.hash);
        f("hash_sha256", self.hash_sha256);
        f("version", self.version);
        f("version_id", self.version_id);
        f("tags", self.tags);
    }
    bool operator==(const CollectionInfo&) const = default;
};

// Read from the "document" object of the section that an application's "changelog" names.
struct DocumentInfo {
    std::string path;
    std::int32_t type = 0;
    std::int32_t format = 0;
    std::optional<std::string> version;
    std::optional<std::int64_t> version_id;
    std::string hash;
    std::optional<std::string> hash_sha256;
    std::vector<std::string> language;
    std::map<std::string, std::string> display_name;
    std::optional<PackageInfo> package;
    std::vector<std::string> tags;
    std::string effective_date;

    template <typename Self, typename F>
    static void fields(Self& self, F&& f) {
        f("path", self.path);
        f("type", self.type);
        f("format", self.format);
        f("version", self.version);
        f("version_id", self.version_id);
        f("hash", self.hash);
        f("hash_sha256", self.hash_sha256);
        f("language", self.language);
        f("display_name", self.display_name);
        f("package", self.package);
        f("tags", self.tags);
        f("effective_date", self.effective_date);
    }
    bool operator==(const DocumentInfo&) const = default;
};

struct OsInfo {
    std::int32_t type = 0;
    std::int32_t family = 0;
    std::string name;
    std::int32_t edition = 0;
    std::optional<std::int64_t> version_from;
    std::optional<std::int64_t> version_to;
    std::optional<std::int64_t> bits;

    template <typename Self, typename F>
    static void fields(Self& self, F&& f) {
        f("type", self.type);
        f("family", self.family);
        f("name", self.name);
        f("edition", self.edition);
        f("version_from", self.version_from);
        f("version_to", self.version_to);
        f("bits", self.bits);
    }
    bool operator==(const OsInfo&) const = default;
};

struct VersionRange {
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;

    template <typename Self, typename F>
    static void fields(Self& self, F&& f) {
        f("from", self.from);
        f("to", self.to);
    }
    bool operator==(const VersionRange&) const = default;
};

struct UpdateInfo {
    std::vector<VersionRange> base;
    std::optional<std::int64_t> level;

    template <typename Self, typename F>
    static void fields(Self& self, F&& f) {
        f("base", self.base);
        f("level", self.level);
    }
    bool operator==(const UpdateInfo&) const = default;
};

struct AgreementInfo {
    std::optional<PackageInfo> package;

    template <typename Self, typename F>
    static void fields(Self& self, F&& f) {
        f("package", self.package);
    }
    bool operator==(const AgreementInfo&) const = default;
};

struct DependenciesInfo {
    std::vector<OsInfo> os;
    std::vector<OsInfo> non_os;
    std::vector<std::int32_t> platform;
    std::vector<PackageInfo> manager;
    std::vector<PackageInfo> package;
    std::optional<AgreementInfo> eula;
    std::optional<AgreementInfo> terms_of_use;

    template <typename Self, typename F>
    static void fields(Self& self, F&& f) {
        f("os", self.os);
        f("non_os", self.non_os);
        f("platform", self.platform);
        f("manager", self.manager);
        f("package", self.package);
        f("eula", self.eula);
        f("terms_of_use", self.terms_of_use);
    }
    bool operator==(const DependenciesInfo&) const = default;
};

struct TokenInfo {
    std::string id;
    std::string deal_id;

    template <typename Self, typename F>
    static void fields(Self& self, F&& f) {
        f("id", self.id);
        f("deal_id", self.deal_id);
    }
    bool operator==(const TokenInfo&) const = default;
};

// One resource of the manifest: an application fills every field, a collection the subset
// marked in ResourceInfoFields.def. `version_id` carries the major version in its top 16 bits
// and the minor in the next 16; `severity` comes from the decision tree's result.
struct ResourceInfo {
#define RESOURCE_FIELD(name, type, application, collection) type name{};
#include "update/repository/ResourceInfoFields.def"
#undef RESOURCE_FIELD

    template <typename Self, typename F>
    static void fields(Self& self, F&& f) {
#define RESOURCE_FIELD(name, type, application, collection) f(#name, self.name);
#include "update/repository/ResourceInfoFields.def"
#undef RESOURCE_FIELD
    }
    bool operator==(const ResourceInfo&) const = default;
};
