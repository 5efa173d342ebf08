#include "update/repository/ManifestCatalogue.h"

#include "update/repository/ManifestRenderings.h"
#include "update/repository/ManifestResourceReaders.h"

namespace {

norvjson::value catalogueSection(const RepositoryManifest& manifest, const std::string& reference,
                                 const char* kind) {
    return manifest.root()[norvjson::value(reference.c_str())][norvjson::value(kind)];
}

}  // namespace

std::vector<ResourceInfo> evaluateManifest(const RepositoryManifest& manifest,
                                           const PackageCondition& conditions) {
    PackageCondition copy = conditions;
    return resolveManifestResults(manifest, manifest.evaluateDecisionTree(copy));
}

std::vector<ResourceInfo> resolveManifestResults(const RepositoryManifest& manifest,
                                                 const std::vector<ManifestResult>& results) {
    std::vector<ResourceInfo> records;
    records.reserve(results.size());
    for (const ManifestResult& result : results) {
        records.push_back(parseManifestResource(manifest, result));
    }
    return records;
}

ResourceInfo parseManifestResource(const RepositoryManifest& manifest,
                                   const ManifestResult& result) {
    ResourceInfo record;
    record.severity = result.severity;
    Repository::ILoggable* logger = manifest.logger();
    const norvjson::value application = catalogueSection(manifest, result.reference, "application");
    if (application.is_object()) {
        parseApplicationInfo(manifest.root(), application, record);
        if (logger != nullptr) {
            Repository::logTo(logger, 2, "Added application info:\n%s",
                              formatResourceInfo(record).c_str());
        }
        return record;
    }
    const norvjson::value collection = catalogueSection(manifest, result.reference, "collection");
    if (collection.is_object()) {
        parseCollectionResource(manifest.root(), collection, record);
        if (logger != nullptr) {
            Repository::logTo(logger, 2, "Added collection info:\n%s",
                              formatResourceInfo(record).c_str());
        }
        return record;
    }
    Repository::logTo(logger, 4, "Unsupported resource type.");
    return record;
}

std::string getApplicationVersion(const RepositoryManifest& manifest,
                                  const ManifestResult& result) {
    const norvjson::value version =
        catalogueSection(manifest, result.reference, "application")[norvjson::value("version")];
    return version.is_string() ? std::string(version.get_string("").view()) : std::string();
}
