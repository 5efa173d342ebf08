#pragma once
// Small reference kinds for the tests of the writer's state: a module with a fixed id and
// identifier, and a process with an image, an optional exec origin and one record slot that it
// carries across batches the way a process still waiting for its row does; and what the
// tracking allocator has counted for a class.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/ProcessCache.h"
#include "server/eventwriter/worker/ProcessReference.h"

namespace writer_state_test {

class TestModule final : public ModuleReference {
public:
    TestModule(std::int64_t id, UniqueModuleIdentifier identifier)
        : id_(id), identifier_(identifier) {}
    std::int64_t getId() const override { return id_; }
    UniqueModuleIdentifier identifier() const override { return identifier_; }
    bool setMetadata(const ModuleMetadata&) override { return false; }
    bool setCloudData(const utils::TimePoint&, const cloudutils::CloudData&) override {
        return false;
    }

private:
    std::int64_t id_;
    UniqueModuleIdentifier identifier_;
};

class TestProcess final : public ProcessReference {
public:
    explicit TestProcess(std::shared_ptr<ModuleReference> image, std::int64_t id = -1,
                         std::shared_ptr<ProcessReference> execOrigin = nullptr)
        : ProcessReference(id), image_(std::move(image)), execOrigin_(std::move(execOrigin)) {}

    std::shared_ptr<ProcessReference> parent() const override { return parent_; }
    std::int32_t depth() const override { return 1; }
    std::shared_ptr<ModuleReference> imageModule() const override { return image_; }
    void hideCommandLine() override {}
    void markUsedSelf() override { used = true; }
    bool isUsed() const override { return used; }
    std::shared_ptr<ProcessReference> execOrigin() const override { return execOrigin_; }
    std::shared_ptr<ProcessReference> sameProcessExecOrigin() const override { return nullptr; }
    bool isNew() const override { return id_ == -1; }
    bool isStored() const override { return id_ != -1; }
    void keepPendingRecords(const SqlEventRecords& records, CarryOverRecords& carryOver) override {
        if (startRecord && !carriedAt) {
            carryOver.push_back(records[*startRecord]);
            carriedAt = carryOver.size() - 1;
        }
    }
    void restorePendingRecords() override {
        startRecord = carriedAt;
        carriedAt.reset();
    }

    std::optional<std::size_t> startRecord;
    std::optional<std::size_t> carriedAt;
    bool used = false;
    std::shared_ptr<ProcessReference> parent_;

private:
    std::shared_ptr<ModuleReference> image_;
    std::shared_ptr<ProcessReference> execOrigin_;
};

// A module known by its row id alone.
inline std::shared_ptr<ModuleReference> moduleWithId(std::int64_t id) {
    return std::make_shared<TestModule>(id, UniqueModuleIdentifier());
}

// A record of an event without process, its target naming `name` so that tests can tell
// records apart.
inline SqlEventRecord recordNamed(const std::wstring& name,
                                  std::shared_ptr<ProcessReference> process = nullptr) {
    const FileRenameEvent event(nullptr, utils::TimePoint{});
    RecordTarget target;
    target.secondText = name;
    return SqlEventRecord(event, 71, target, std::move(process));
}

// The bytes counted under `Tag`, signed: amounts another case left pending may be settled in
// between, either way.
template <typename Tag>
std::int64_t bytesCountedUnder() {
    return static_cast<std::int64_t>(
        hvalloc::track::TaggedAllocationCounter<Tag>::GlobalCounter::instance().value.load());
}

// Whether the memory report would show a counter of that name.
inline bool allocationCounterListed(std::string_view name) {
    bool listed = false;
    hvalloc::track::AllocationRegistry::instance().forEach(
        [&](std::string_view counterName, const hvalloc::track::AllocationCounter&) {
            listed = listed || counterName == name;
        });
    return listed;
}

}  // namespace writer_state_test
