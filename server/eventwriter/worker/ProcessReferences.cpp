/*
 * Builds the process references a batch works with and manages the separately allocated details of
 * a process that has no row yet. A new reference starts with id -1, its details and its record
 * slots; the slots move between batch and carried positions until markStored gives it a row id and
 * frees the details.
 */
#include "server/eventwriter/worker/ProcessReferences.h"

#include <memory>
#include <utility>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "server/eventwriter/worker/ModuleReference.h"
#include "server/eventwriter/worker/UserReference.h"

ExistingProcessReference::ExistingProcessReference(std::int64_t id, std::uint32_t flags,
                                                   std::int32_t depth,
                                                   std::shared_ptr<ProcessReference> parent,
                                                   std::shared_ptr<ModuleReference> imageModule)
    : StoredProcessReference(id, flags),
      depth_(depth),
      parent_(std::move(parent)),
      imageModule_(std::move(imageModule)) {}

const std::shared_ptr<ProcessReference>& emptyProcessReference() {
    static const std::shared_ptr<ProcessReference> empty =
        std::allocate_shared<ExistingProcessReference>(
            hvalloc::track::LoggingAllocator<ExistingProcessReference, ExistingProcessReference>(),
            -1, 0, -1, nullptr, nullptr);
    return empty;
}

namespace {
using NewProcessDetailsAllocator =
    hvalloc::track::LoggingAllocator<NewProcessDetails, NewProcessDetails>;
using NewProcessDetailsTraits = std::allocator_traits<NewProcessDetailsAllocator>;
}  // namespace

// Undoes makeNewProcessDetails step by step with the same allocator type and a count of 1, which
// keeps the tracked allocation balanced.
void NewProcessDetailsDeleter::operator()(NewProcessDetails* details) const noexcept {
    NewProcessDetailsAllocator allocator;
    NewProcessDetailsTraits::destroy(allocator, details);
    NewProcessDetailsTraits::deallocate(allocator, details, 1);
}

NewProcessDetailsPtr makeNewProcessDetails() {
    NewProcessDetailsAllocator allocator;
    NewProcessDetails* details = NewProcessDetailsTraits::allocate(allocator, 1);
    try {
        // Interning the empty command line may throw; the bytes go back counted.
        NewProcessDetailsTraits::construct(allocator, details);
    } catch (...) {
        NewProcessDetailsTraits::deallocate(allocator, details, 1);
        throw;
    }
    // Ownership passes to the smart pointer only once the object is constructed, because its
    // deleter runs the destructor as well as freeing the memory.
    return NewProcessDetailsPtr(details);
}

NewProcessReference::NewProcessReference(const ProcessInfo& process,
                                         std::shared_ptr<ProcessReference> parent,
                                         std::shared_ptr<ModuleReference> imageModule,
                                         NewProcessDetailsPtr details, bool used,
                                         std::uint64_t sequenceNumber)
    : ProcessReference(-1, process.performanceExcluded ? kPerformanceExcluded : 0),
      parent_(parent != nullptr ? std::move(parent) : emptyProcessReference()),
      imageModule_(std::move(imageModule)),
      details_(std::move(details)),
      used_(used),
      sequenceNumber_(sequenceNumber) {
    // Uses the member, since the parameter may have been moved from and may have been null. A root
    // gets -1 + 1 = 0, its child 1.
    depth_ = parent_->depth() + 1;
}

void NewProcessReference::hideCommandLine() {
    // The details are gone once the process is stored, and then there is no command line left to
    // replace.
    if (details_ != nullptr) {
        details_->commandLine = CommandLine(std::wstring());
    }
}

void NewProcessReference::markStored(std::int64_t rowId) {
    id_ = rowId;
    stored_ = true;
    used_ = false;
    details_.reset();
}

// Slots without a batch position, already carried, or pointing past the batch are skipped, so a
// second call in the same batch copies nothing twice. Example: a start record at batch position 7,
// with two records already carried, is copied to carried position 2.
void NewProcessReference::keepPendingRecords(const SqlEventRecords& records,
                                             CarryOverRecords& carryOver) {
    for (RecordSlot* slot : {&startRecord, &parentStartRecord, &endRecord}) {
        if (slot->batchPosition && !slot->carryOverPosition &&
            *slot->batchPosition < records.size()) {
            carryOver.push_back(records[*slot->batchPosition]);
            // Noted only after push_back succeeded, so a failed copy leaves the slot unmarked.
            slot->carryOverPosition = carryOver.size() - 1;
        }
    }
}

void NewProcessReference::restorePendingRecords() {
    for (RecordSlot* slot : {&startRecord, &parentStartRecord, &endRecord}) {
        // A slot that was not carried ends up empty, because its old index belonged to the
        // previous batch. The carried position 2 becomes batch position 2, and clearing the mark
        // lets the record be carried again.
        slot->batchPosition = slot->carryOverPosition;
        slot->carryOverPosition.reset();
    }
}

// The base takes over parent, image and details by move; samePid_ comes from the process
// information, which those moves do not touch.
NewPosixExecProcessReference::NewPosixExecProcessReference(
    const ProcessInfo& process, std::shared_ptr<ProcessReference> parent,
    std::shared_ptr<ModuleReference> imageModule, NewProcessDetailsPtr details, bool used,
    std::uint64_t sequenceNumber)
    : NewProcessReference(process, std::move(parent), std::move(imageModule), std::move(details),
                          used, sequenceNumber),
      samePid_(process.isParentSamePid()) {}
