#pragma once
// Readers of the manifest's resource sections into the records of ResourceInfo.h. They never
// log, throw (short of memory) or stop on malformed input; the rules are the same for every
// record:
// - a member is found by its exact key; a missing member, or one of another JSON kind than
//   the field needs, leaves the field at its default (an optional stays absent);
// - an integer field takes only a JSON integer held as signed 64-bit (no fractions, no
//   numeric strings, no bools); a 32-bit field keeps the low 32 bits;
// - a list is read only from an array, and then every element is appended, an element of
//   the wrong kind as the element's default (empty text, 0, a record at its defaults);
// - a nested record is present exactly when its member is an object, even an empty one;
// - a reference (an application's "eula", "terms_of_use", "changelog") is present only when
//   it is a string naming a top-level member of the manifest that holds a "collection"
//   (or, for "changelog", a "document") object, which is read.
// `root` is the manifest's root value, where references are resolved.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "legacy/norvjson/Value.h"
#include "update/repository/ResourceInfo.h"

// Scalars and containers: whether the value had the kind (string, integer, bool, array,
// array, object); the output is written only then. Lists and maps append to what they hold;
// a map keeps the first of two equal keys.
bool readJsonText(const norvjson::value& value, std::string& out);
bool readJsonInteger(const norvjson::value& value, std::int64_t& out);
bool readJsonBool(const norvjson::value& value, bool& out);
bool readTextList(const norvjson::value& value, std::vector<std::string>& out);
bool readIntegerList(const norvjson::value& value, std::vector<std::int32_t>& out);
bool readTextMap(const norvjson::value& value, std::map<std::string, std::string>& out);

// Every field of the table but severity, which the caller sets.
void parseApplicationInfo(const norvjson::value& root, const norvjson::value& application,
                          ResourceInfo& record);
// "id", "path", "version", "version_id", "hash", "hash_sha256", "format" and "tags".
void parseCollectionResource(const norvjson::value& root, const norvjson::value& collection,
                             ResourceInfo& record);

// By reference: true when the reference resolves and the record was read; else the output is
// left untouched.
bool parseCollectionInfo(const norvjson::value& root, const norvjson::value& reference,
                         CollectionInfo& out);
bool parseDocumentInfo(const norvjson::value& root, const norvjson::value& reference,
                       DocumentInfo& out);
void parseCollectionReference(const norvjson::value& root, const norvjson::value& reference,
                              std::optional<CollectionInfo>& out);
void parseDocumentReference(const norvjson::value& root, const norvjson::value& reference,
                            std::optional<DocumentInfo>& out);

// One record each: whether the value was an object.
bool parseUpdateInfo(const norvjson::value& value, UpdateInfo& out);
bool parseVersionRange(const norvjson::value& value, VersionRange& out);
bool parseDependenciesInfo(const norvjson::value& value, DependenciesInfo& out);
bool parseOsInfo(const norvjson::value& value, OsInfo& out);
bool parsePackageInfo(const norvjson::value& value, PackageInfo& out);
bool parseAgreementInfo(const norvjson::value& value, AgreementInfo& out);
bool parseTokenInfo(const norvjson::value& value, TokenInfo& out);
// Append one record per element: whether the value was an array.
bool parseOsInfoList(const norvjson::value& value, std::vector<OsInfo>& out);
bool parsePackageInfoList(const norvjson::value& value, std::vector<PackageInfo>& out);
