#pragma once
// The two kinds of module reference: a module the database holds (its row id and the hashes
// the row carries), and a module the batch met first, which the module saving step inserts
// with what the batch learnt of it meanwhile: its first metadata and the cloud data of its
// newest event.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "server/eventwriter/worker/ModuleReference.h"

class PathTokenReference;

class ExistingModuleReference final : public ModuleReference {
public:
    ExistingModuleReference(std::int64_t id, const UniqueModuleIdentifier& identifier)
        : id_(id), identifier_(identifier) {}

    std::int64_t getId() const override { return id_; }
    UniqueModuleIdentifier identifier() const override { return identifier_; }
    // A stored row takes nothing: its metadata and cloud data have their own steps.
    bool setMetadata(const ModuleMetadata&) override { return false; }
    bool setCloudData(const utils::TimePoint&, const cloudutils::CloudData&) override {
        return false;
    }

private:
    std::int64_t id_;
    UniqueModuleIdentifier identifier_;
};

class NewModuleReference final : public ModuleReference {
public:
    struct CloudBlock {
        cloudutils::CloudData cloudData;
        utils::TimePoint cloudTime;
        std::chrono::steady_clock::time_point cloudSteadyTime;
    };

    NewModuleReference(const UniqueModuleIdentifier& identifier, bool systemFlag, bool fakeHashFlag,
                       std::shared_ptr<PathTokenReference> fileToken);
    ~NewModuleReference() override;

    std::int64_t getId() const override { return id; }
    UniqueModuleIdentifier identifier() const override { return identifier_; }
    // Only the first metadata offered stays.
    bool setMetadata(const ModuleMetadata& offered) override;
    // Keeps the data of the newest event time (the first of equal times); always true.
    bool setCloudData(const utils::TimePoint& time, const cloudutils::CloudData& data) override;

    // The module saving step writes the new row's id here.
    std::int64_t id = -1;
    const UniqueModuleIdentifier identifier_;
    const bool systemFlag;
    const bool fakeHashFlag;
    // The module's file-name token; may be empty.
    const std::shared_ptr<PathTokenReference> fileToken;
    std::optional<ModuleMetadata> metadata;
    std::optional<CloudBlock> cloud;
};
