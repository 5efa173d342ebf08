#pragma once
// The cloud reputation data of modules that the batch met without a reference to hold it (or
// whose reference, a stored row, takes none), kept for the module saving step. One record per
// module: no two records share a SHA-1 and no two share a SHA-256. Newer data of a module
// replaces older, and the record keeps the identifier it was first stored under.
//
// Lives as long as the worker; used by its thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class ModuleReference;

struct PendingCloudDataRecord {
    UniqueModuleIdentifier identifier;
    // The module's reference when the batch resolved one; may be empty.
    std::shared_ptr<ModuleReference> module;
    std::uint64_t cloudTime = 0;
    cloudutils::CloudData cloudData;
};

class PendingCloudData {
public:
    PendingCloudData();
    ~PendingCloudData();
    PendingCloudData(const PendingCloudData&) = delete;
    PendingCloudData& operator=(const PendingCloudData&) = delete;

    // The record found by the identifier's SHA-1 (its SHA-256 when it has none); null when
    // there is none.
    const PendingCloudDataRecord* find(const UniqueModuleIdentifier& identifier) const;
    // Stores `record` under `record.identifier`: a record found by its SHA-1 key takes the new
    // module, time and data; otherwise the record is added, unless either key is already
    // taken by another record (the same SHA-256 under another SHA-1), which leaves everything
    // as it was. True when the data was stored.
    bool store(const PendingCloudDataRecord& record);
    // False when there was no such record.
    bool erase(const UniqueModuleIdentifier& identifier);
    void forEach(const std::function<void(const PendingCloudDataRecord&)>& visit) const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    void clear();

private:
    struct Records;
    std::unique_ptr<Records> records_;
};

// An e-mail origin of a downloaded module, from its metadata, for the module origins step.
struct ModuleEmailOrigin {
    std::shared_ptr<ModuleReference> module;
    std::wstring sender;
    std::wstring receiver;
    std::wstring subject;
    std::optional<std::uint64_t> received;
};
