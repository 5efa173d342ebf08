#pragma once
// A process row as the writer's worker refers to it: every event of the batch names its process
// through a shared reference (std::shared_ptr), which the process cache keeps across batches
// while the process runs. References are compared and hashed by identity.
//
// The base holds what every kind shares: the row id (-1 while the process has no row), the
// stored flags (1: it ran a script; 2: it is compromised; 4: performance excluded), the alarm
// mark and the start key under which the process cache holds it (-1 until it is cached). The
// kinds (a row the database holds, its parent known by id alone, a process still to be
// inserted, an image that replaced another by exec) live with the process lookups; a row the
// database holds keeps no records and answers as used and stored.
//
// A reference is used by one thread at a time, under the writer's lock.

#include <cstdint>
#include <memory>

#include "server/eventwriter/worker/SqlEventRecord.h"

class ModuleReference;

class ProcessReference {
public:
    static constexpr std::uint32_t kRanScript = 1;
    static constexpr std::uint32_t kCompromised = 2;
    static constexpr std::uint32_t kPerformanceExcluded = 4;

    virtual ~ProcessReference() = default;

    virtual std::int64_t id() const { return id_; }
    // Empty for the root of what the batch knows.
    virtual std::shared_ptr<ProcessReference> parent() const = 0;
    virtual std::int32_t depth() const = 0;
    virtual std::shared_ptr<ModuleReference> imageModule() const = 0;
    virtual void hideCommandLine() = 0;
    // Marks this reference and every ancestor used.
    virtual void markUsed();
    virtual void markUsedSelf() = 0;
    virtual bool isUsed() const = 0;
    // The image an exec replaced; empty when this image was not started by an exec.
    virtual std::shared_ptr<ProcessReference> execOrigin() const = 0;
    // The same, only when the exec kept the process id.
    virtual std::shared_ptr<ProcessReference> sameProcessExecOrigin() const = 0;
    virtual bool isNew() const = 0;
    virtual bool isStored() const = 0;
    // Copies, once per batch, the records of `records` that this process still needs into
    // `carryOver`, and remembers where they went.
    virtual void keepPendingRecords(const SqlEventRecords& records,
                                    CarryOverRecords& carryOver) = 0;
    // After the carried records were put at the front of a new batch: their carry-over
    // positions become batch positions again, and the kept marks are cleared.
    virtual void restorePendingRecords() = 0;

    std::uint32_t flags() const { return flags_; }
    void setFlags(std::uint32_t flags) { flags_ = flags; }
    void addFlags(std::uint32_t flags) { flags_ |= flags; }
    bool alarmMark() const { return alarmMark_; }
    void setAlarmMark(bool mark) { alarmMark_ = mark; }
    std::int64_t cacheKey() const { return cacheKey_; }
    void setCacheKey(std::int64_t key) { cacheKey_ = key; }

protected:
    explicit ProcessReference(std::int64_t id = -1, std::uint32_t flags = 0)
        : id_(id), flags_(flags) {}

    std::int64_t id_;
    std::uint32_t flags_;
    bool alarmMark_ = false;
    std::int64_t cacheKey_ = -1;
};
