#pragma once
// Builds process records one at a time. For one record, in this order: build (or
// buildFork), attachToParent when the parent is known (buildFork does it itself),
// setStartKey, generateUuid or setUuid when the source asks for UUIDs, release. Start keys
// and UUIDs are computed after the parent is attached, so they see the whole ancestry.
//
// Ancestry errors do not drop a record: attachToParent logs them at Info and the record
// goes on without a parent. Calling a step other than build, buildFork or adopt without a
// record under construction throws std::logic_error.
//
// Not thread-safe: one builder belongs to one thread at a time (the parsers call it under
// their own lock).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"

class ProcessInfoBuilder {
public:
    // Selects the uncounted allocation of build (the server reader's records).
    struct PlainAllocation {
        explicit PlainAllocation() = default;
    };
    static constexpr PlainAllocation plainAllocation{};

    // `reporting` is borrowed and must outlive the builder.
    ProcessInfoBuilder(IReporting* reporting, std::uint32_t maxProcessDepth, bool computeStartKeys);
    virtual ~ProcessInfoBuilder();
    ProcessInfoBuilder(const ProcessInfoBuilder&) = delete;
    ProcessInfoBuilder& operator=(const ProcessInfoBuilder&) = delete;

    // A new record, counted by the allocation tracker under ProcessInfo, replaces any
    // record under construction. The owner and the paths are taken over from the caller's
    // values (a caller that keeps its own passes a copy).
    ProcessInfoBuilder& build(std::uint32_t pid, const UniqueModuleIdentifier& umid, bool fakeHash,
                              bool performanceExcluded, bool systemProcess, UserInfo&& owner,
                              Path&& imagePath, Path&& currentDirPath,
                              const std::wstring& commandLine, std::int64_t startTime,
                              std::optional<ProcessInfo::IntegrityLevel> integrityLevel,
                              std::uint8_t compromiseState, Path&& lnkPath);
    // The same without counting.
    ProcessInfoBuilder& build(PlainAllocation, std::uint32_t pid,
                              const UniqueModuleIdentifier& umid, bool fakeHash,
                              bool performanceExcluded, bool systemProcess, UserInfo&& owner,
                              Path&& imagePath, Path&& currentDirPath,
                              const std::wstring& commandLine, std::int64_t startTime,
                              std::optional<ProcessInfo::IntegrityLevel> integrityLevel,
                              std::uint8_t compromiseState, Path&& lnkPath);
    // The record of a child forked from `parent` (see ProcessInfo's fork constructor),
    // attached to it. An empty parent throws std::invalid_argument.
    ProcessInfoBuilder& buildFork(const std::shared_ptr<ProcessInfo>& parent, std::uint32_t pid,
                                  std::int64_t startTime);
    ProcessInfoBuilder& attachToParent(const std::shared_ptr<ProcessInfo>& parent);
    // All ones asks for the computed key when start keys are computed.
    ProcessInfoBuilder& setStartKey(std::uint64_t key);
    ProcessInfoBuilder& generateUuid(const StartKeyOption& option);
    ProcessInfoBuilder& setUuid(const std::optional<ProcessUuid>& uuid);
    // Continues with an existing record.
    ProcessInfoBuilder& adopt(std::shared_ptr<ProcessInfo> record);
    // Hands the record out; without setStartKey its start key is computed, or all ones
    // when start keys are not computed.
    std::shared_ptr<ProcessInfo> release();

    const std::shared_ptr<ProcessInfo>& current() const { return current_; }
    IReporting* reporting() const { return reporting_; }
    std::uint32_t maxProcessDepth() const { return maxProcessDepth_; }

private:
    ProcessInfo& currentRecord() const;
    void startWith(std::shared_ptr<ProcessInfo> record);

    IReporting* reporting_;
    std::uint32_t maxProcessDepth_;
    std::shared_ptr<ProcessInfo> current_;
    bool startKeySet_ = false;
    bool computeStartKeys_;
};
