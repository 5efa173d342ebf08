#pragma once
// The kinds of process reference the worker hands out: a row the database holds (with its
// parent known by row id alone), the shared empty reference that stands where an event names
// no process, a process still to be inserted and an image that replaced another by exec.
//
// A process still to be inserted keeps what the upload writes into its row (its details,
// released after the upload) and remembers by position the records of the batch that describe
// its start and end, so that those records are stored with the process, or carried into the
// next batch while the process waits for its first stored event.
//
// A reference is used by one thread at a time, under the writer's lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "server/eventwriter/worker/PathTokenReference.h"
#include "server/eventwriter/worker/ProcessReference.h"

class ModuleReference;
class UserReference;

// What every kind of stored row answers: used, stored, no records to keep, no exec origin.
class StoredProcessReference : public ProcessReference {
public:
    void hideCommandLine() override {}
    void markUsedSelf() override {}
    bool isUsed() const override { return true; }
    std::shared_ptr<ProcessReference> execOrigin() const override { return nullptr; }
    std::shared_ptr<ProcessReference> sameProcessExecOrigin() const override { return nullptr; }
    bool isNew() const override { return false; }
    bool isStored() const override { return true; }
    void keepPendingRecords(const SqlEventRecords&, CarryOverRecords&) override {}
    void restorePendingRecords() override {}

protected:
    using ProcessReference::ProcessReference;
};

// A row the database holds.
class ExistingProcessReference : public StoredProcessReference {
public:
    ExistingProcessReference(std::int64_t id, std::uint32_t flags, std::int32_t depth,
                             std::shared_ptr<ProcessReference> parent,
                             std::shared_ptr<ModuleReference> imageModule);

    std::shared_ptr<ProcessReference> parent() const override { return parent_; }
    std::int32_t depth() const override { return depth_; }
    std::shared_ptr<ModuleReference> imageModule() const override { return imageModule_; }

private:
    std::int32_t depth_;
    std::shared_ptr<ProcessReference> parent_;
    std::shared_ptr<ModuleReference> imageModule_;
};

// The parent of a stored row: its row id, nothing more, so the ancestry costs no query.
class ParentProcessReference : public StoredProcessReference {
public:
    explicit ParentProcessReference(std::int64_t id) : StoredProcessReference(id) {}

    std::shared_ptr<ProcessReference> parent() const override { return nullptr; }
    std::int32_t depth() const override { return 0; }
    std::shared_ptr<ModuleReference> imageModule() const override { return nullptr; }
};

// The process-wide reference of row id -1 and depth -1, without parent or image, made on
// first use.
const std::shared_ptr<ProcessReference>& emptyProcessReference();

// Where one record of a pending process is: its position in the current batch and the
// position of its copy in the process cache's carried list.
struct RecordSlot {
    std::optional<std::size_t> batchPosition;
    std::optional<std::size_t> carryOverPosition;
};

// What the upload writes into the row of a new process.
struct NewProcessDetails {
    // The time of the event the reference was made for, microseconds.
    std::uint64_t lastUsed = 0;
    std::uint32_t pid = 0;
    PathReference imagePath;
    std::shared_ptr<UserReference> user;
    // The interned text of the process record, shared, never copied.
    CommandLine commandLine{std::wstring()};
    PathReference currentDirectory;
    std::optional<std::int32_t> integrityLevel;
    std::uint64_t startTime = 0;
    std::optional<std::uint64_t> stopTime;
    bool realStop = false;
    PathReference linkPath;
    std::optional<boost::uuids::uuid> processUuid;
};

// Gives the details back through the allocator that made them, so that the bytes counted
// under "NewProcessDetails" are counted back when a reference releases its details.
struct NewProcessDetailsDeleter {
    void operator()(NewProcessDetails* details) const noexcept;
};
using NewProcessDetailsPtr = std::unique_ptr<NewProcessDetails, NewProcessDetailsDeleter>;

// Empty details from the tracking allocator, counted under their class name.
NewProcessDetailsPtr makeNewProcessDetails();

class NewProcessReference : public ProcessReference {
public:
    // `parent` null stands for the shared empty reference. `used` is false when processes
    // without events are filtered out. Flag 4 follows the record's performance-excluded mark.
    NewProcessReference(const ProcessInfo& process, std::shared_ptr<ProcessReference> parent,
                        std::shared_ptr<ModuleReference> imageModule, NewProcessDetailsPtr details,
                        bool used, std::uint64_t sequenceNumber);

    std::shared_ptr<ProcessReference> parent() const override { return parent_; }
    std::int32_t depth() const override { return depth_; }
    std::shared_ptr<ModuleReference> imageModule() const override { return imageModule_; }
    // The text stays interned for whoever else holds it; this row stores an empty one.
    void hideCommandLine() override;
    void markUsedSelf() override { used_ = true; }
    bool isUsed() const override { return used_; }
    std::shared_ptr<ProcessReference> execOrigin() const override { return nullptr; }
    std::shared_ptr<ProcessReference> sameProcessExecOrigin() const override { return nullptr; }
    bool isNew() const override { return true; }
    bool isStored() const override { return stored_; }
    void keepPendingRecords(const SqlEventRecords& records, CarryOverRecords& carryOver) override;
    void restorePendingRecords() override;

    // Null once the upload released them.
    NewProcessDetails* details() const { return details_.get(); }
    // After the upload: the row exists, the details go.
    void markStored(std::int64_t rowId);
    void setId(std::int64_t rowId) { id_ = rowId; }
    std::uint64_t sequenceNumber() const { return sequenceNumber_; }

    RecordSlot startRecord;
    RecordSlot parentStartRecord;
    RecordSlot endRecord;

private:
    std::int32_t depth_;
    std::shared_ptr<ProcessReference> parent_;
    std::shared_ptr<ModuleReference> imageModule_;
    NewProcessDetailsPtr details_;
    bool stored_ = false;
    bool used_;
    std::uint64_t sequenceNumber_;
};

// An image that replaced its parent's image by exec; the parent is the replaced image.
class NewPosixExecProcessReference final : public NewProcessReference {
public:
    NewPosixExecProcessReference(const ProcessInfo& process,
                                 std::shared_ptr<ProcessReference> parent,
                                 std::shared_ptr<ModuleReference> imageModule,
                                 NewProcessDetailsPtr details, bool used,
                                 std::uint64_t sequenceNumber);

    std::shared_ptr<ProcessReference> execOrigin() const override { return parent(); }
    std::shared_ptr<ProcessReference> sameProcessExecOrigin() const override {
        return samePid_ ? parent() : nullptr;
    }

private:
    bool samePid_;
};
