#pragma once
// A cloud reputation client that never contacts the service: it answers from the settings
// section "MockNimbra" (entries "<40 hex digits of a SHA-1> = <age>, <reputation>, <status>,
// <volume>"), else from the catch-all entry "*", else with the default record.
//
// An entry learns a module's SHA-256 from the first query that brings both digests, so that
// later queries by that SHA-256 alone find it. The table changes under its own lock: any
// number of threads may query one mock.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"

class ConfigurationManager;

namespace cloudutils {

struct MockModuleEntry {
    UniqueModuleIdentifier id;
    CloudData data;
};

// Entries found by either digest: one index keys each entry by its SHA-256 (else its SHA-1),
// the other by its SHA-1 (else its SHA-256).
class MockModuleTable {
public:
    MockModuleTable();
    ~MockModuleTable();
    MockModuleTable(const MockModuleTable&) = delete;
    MockModuleTable& operator=(const MockModuleTable&) = delete;

    // The entry of the SHA-1, else of the SHA-256. When the two digests find two entries, the
    // SHA-256 one is dropped; an identifier with both digests becomes the found entry's own.
    std::optional<MockModuleEntry> find(const UniqueModuleIdentifier& id);
    // Nothing when find matches the entry: the first entry of a module stays.
    void insert(const MockModuleEntry& entry);

private:
    struct Entries;
    std::optional<MockModuleEntry> findLocked(const UniqueModuleIdentifier& id);

    std::mutex mutex_;
    std::unique_ptr<Entries> entries_;
};

class NimbraMock final : public ICloudUtils {
public:
    // Reads "MockNimbra" of the main settings, else of the policy, else of the environment
    // (none without a configuration). The first bad entry is thrown: std::runtime_error, or
    // the number conversion's std::invalid_argument / std::out_of_range.
    explicit NimbraMock(const ConfigurationManager* configuration);
    ~NimbraMock() override;

    // One entry per module, always 0; nothing is counted.
    std::int32_t queryBatch(std::span<const UniqueModuleIdentifier> ids,
                            std::unordered_map<UniqueModuleIdentifier, CloudData>* out) override;

    void addEntry(const std::wstring& name, const std::wstring& value);

private:
    MockModuleTable table_;
    std::optional<CloudData> wildcard_;
};

}  // namespace cloudutils
