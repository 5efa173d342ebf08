#include "update/repository/ManifestResourceReaders.h"

namespace {

void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::string& field);
void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::int64_t& field);
void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::int32_t& field);
void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::vector<std::string>& field);
void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::vector<std::int32_t>& field);
void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::map<std::string, std::string>& field);
void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::optional<CollectionInfo>& field);
void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::optional<DocumentInfo>& field);
template <typename R>
void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::optional<R>& field);
template <typename R>
void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::vector<R>& field);

// Fills the record's fields from the members of `object`; false (nothing read) when it is
// not an object.
template <typename R>
bool readResourceRecord(const norvjson::value& root, const norvjson::value& object, R& record) {
    if (!object.is_object()) {
        return false;
    }
    R::fields(record, [&](const char* key, auto& field) {
        readResourceField(root, object[norvjson::value(key)], field);
    });
    return true;
}

void readResourceField(const norvjson::value&, const norvjson::value& member, std::string& field) {
    readJsonText(member, field);
}

void readResourceField(const norvjson::value&, const norvjson::value& member, std::int64_t& field) {
    readJsonInteger(member, field);
}

void readResourceField(const norvjson::value&, const norvjson::value& member, std::int32_t& field) {
    std::int64_t number;
    if (readJsonInteger(member, number)) {
        field = static_cast<std::int32_t>(number);
    }
}

void readResourceField(const norvjson::value&, const norvjson::value& member,
                       std::vector<std::string>& field) {
    readTextList(member, field);
}

void readResourceField(const norvjson::value&, const norvjson::value& member,
                       std::vector<std::int32_t>& field) {
    readIntegerList(member, field);
}

void readResourceField(const norvjson::value&, const norvjson::value& member,
                       std::map<std::string, std::string>& field) {
    readTextMap(member, field);
}

void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::optional<CollectionInfo>& field) {
    parseCollectionReference(root, member, field);
}

void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::optional<DocumentInfo>& field) {
    parseDocumentReference(root, member, field);
}

// Optional scalars are present when the scalar could be read; optional records when the
// member is an object.
template <typename R>
void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::optional<R>& field) {
    R read{};
    if constexpr (std::is_class_v<R> && !std::is_same_v<R, std::string>) {
        if (readResourceRecord(root, member, read)) {
            field = std::move(read);
        }
    } else {
        if (member.type() ==
            (std::is_same_v<R, std::string> ? norvjson::node_string : norvjson::node_int)) {
            readResourceField(root, member, read);
            field = std::move(read);
        }
    }
}

// Lists of records: one record per element, at its defaults for an element that is not an
// object.
template <typename R>
void readResourceField(const norvjson::value& root, const norvjson::value& member,
                       std::vector<R>& field) {
    if (!member.is_array()) {
        return;
    }
    for (const norvjson::value& element : member) {
        R read{};
        readResourceRecord(root, element, read);
        field.push_back(std::move(read));
    }
}

// The inner object named `kind` of the top-level member that `reference` names, or an
// undefined value.
norvjson::value referencedSection(const norvjson::value& root, const norvjson::value& reference,
                                  const char* kind) {
    if (!reference.is_string()) {
        return {};
    }
    const norvjson::value inner = root[reference][norvjson::value(kind)];
    return inner.is_object() ? inner : norvjson::value();
}

template <typename R>
bool readRecordValue(const norvjson::value& value, R& out) {
    return readResourceRecord(norvjson::value(), value, out);
}

template <typename R>
bool readRecordList(const norvjson::value& value, std::vector<R>& out) {
    if (!value.is_array()) {
        return false;
    }
    readResourceField(norvjson::value(), value, out);
    return true;
}

}  // namespace

bool readJsonText(const norvjson::value& value, std::string& out) {
    if (!value.is_string()) {
        return false;
    }
    out = std::string(value.get_string("").view());
    return true;
}

bool readJsonInteger(const norvjson::value& value, std::int64_t& out) {
    if (value.type() != norvjson::node_int) {
        return false;
    }
    out = value.get_int64(0);
    return true;
}

bool readJsonBool(const norvjson::value& value, bool& out) {
    if (!value.is_bool()) {
        return false;
    }
    out = value.get_bool(false);
    return true;
}

bool readTextList(const norvjson::value& value, std::vector<std::string>& out) {
    if (!value.is_array()) {
        return false;
    }
    for (const norvjson::value& element : value) {
        std::string text;
        readJsonText(element, text);
        out.push_back(std::move(text));
    }
    return true;
}

bool readIntegerList(const norvjson::value& value, std::vector<std::int32_t>& out) {
    if (!value.is_array()) {
        return false;
    }
    for (const norvjson::value& element : value) {
        std::int64_t number = 0;
        readJsonInteger(element, number);
        out.push_back(static_cast<std::int32_t>(number));
    }
    return true;
}

bool readTextMap(const norvjson::value& value, std::map<std::string, std::string>& out) {
    if (!value.is_object()) {
        return false;
    }
    for (auto member = value.begin(); member != value.end(); ++member) {
        std::string text;
        readJsonText(*member, text);
        out.emplace(std::string(member.key().view()), std::move(text));
    }
    return true;
}

void parseApplicationInfo(const norvjson::value& root, const norvjson::value& application,
                          ResourceInfo& record) {
#define RESOURCE_FIELD(name, type, fromApplication, fromCollection)                \
    if constexpr (fromApplication) {                                               \
        readResourceField(root, application[norvjson::value(#name)], record.name); \
    }
#include "update/repository/ResourceInfoFields.def"
#undef RESOURCE_FIELD
}

void parseCollectionResource(const norvjson::value& root, const norvjson::value& collection,
                             ResourceInfo& record) {
#define RESOURCE_FIELD(name, type, fromApplication, fromCollection)               \
    if constexpr (fromCollection) {                                               \
        readResourceField(root, collection[norvjson::value(#name)], record.name); \
    }
#include "update/repository/ResourceInfoFields.def"
#undef RESOURCE_FIELD
}

bool parseCollectionInfo(const norvjson::value& root, const norvjson::value& reference,
                         CollectionInfo& out) {
    const norvjson::value section = referencedSection(root, reference, "collection");
    if (section.is_undefined()) {
        return false;
    }
    CollectionInfo read;
    readResourceRecord(root, section, read);
    out = std::move(read);
    return true;
}

bool parseDocumentInfo(const norvjson::value& root, const norvjson::value& reference,
                       DocumentInfo& out) {
    const norvjson::value section = referencedSection(root, reference, "document");
    if (section.is_undefined()) {
        return false;
    }
    DocumentInfo read;
    readResourceRecord(root, section, read);
    out = std::move(read);
    return true;
}

void parseCollectionReference(const norvjson::value& root, const norvjson::value& reference,
                              std::optional<CollectionInfo>& out) {
    CollectionInfo read;
    if (parseCollectionInfo(root, reference, read)) {
        out = std::move(read);
    }
}

void parseDocumentReference(const norvjson::value& root, const norvjson::value& reference,
                            std::optional<DocumentInfo>& out) {
    DocumentInfo read;
    if (parseDocumentInfo(root, reference, read)) {
        out = std::move(read);
    }
}

bool parseUpdateInfo(const norvjson::value& value, UpdateInfo& out) {
    return readRecordValue(value, out);
}

bool parseVersionRange(const norvjson::value& value, VersionRange& out) {
    return readRecordValue(value, out);
}

bool parseDependenciesInfo(const norvjson::value& value, DependenciesInfo& out) {
    return readRecordValue(value, out);
}

bool parseOsInfo(const norvjson::value& value, OsInfo& out) {
    return readRecordValue(value, out);
}

bool parsePackageInfo(const norvjson::value& value, PackageInfo& out) {
    return readRecordValue(value, out);
}

bool parseAgreementInfo(const norvjson::value& value, AgreementInfo& out) {
    return readRecordValue(value, out);
}

bool parseTokenInfo(const norvjson::value& value, TokenInfo& out) {
    return readRecordValue(value, out);
}

bool parseOsInfoList(const norvjson::value& value, std::vector<OsInfo>& out) {
    return readRecordList(value, out);
}

bool parsePackageInfoList(const norvjson::value& value, std::vector<PackageInfo>& out) {
    return readRecordList(value, out);
}
