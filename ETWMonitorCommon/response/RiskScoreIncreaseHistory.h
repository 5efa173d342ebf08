#pragma once
// Which alarm raised a process's risk score for which rule, so that one rule raises a
// process's score once however often it fires, except when the same alarm repeats.
//
// Processes are keyed by the address of their record, and the history holds a reference to
// each record it knows until `forgetProcess` erases it; the rules host calls that when the
// process ends. The history outlives the handlers that use it (a rule reload builds new
// handlers over the same history). Not locked: it is used on the rules host's consuming
// thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/uuid/uuid.hpp>

class ProcessInfo;

class RiskScoreIncreaseHistory {
public:
    // True when the increase goes ahead: the process has no entry for the rule (the alarm is
    // then recorded) or one with the same alarm. False when another alarm already raised it.
    bool recordIncrease(const std::shared_ptr<ProcessInfo>& process, std::int32_t ruleId,
                        const boost::uuids::uuid& alarmUuid);
    // Erases the process's entry and with it the history's reference to the record.
    void forgetProcess(const ProcessInfo* process);
    // Processes with an entry.
    std::size_t size() const { return entries_.size(); }

private:
    struct ProcessAddressHash {
        using is_transparent = void;
        std::size_t operator()(const ProcessInfo* process) const {
            return std::hash<const ProcessInfo*>()(process);
        }
        std::size_t operator()(const std::shared_ptr<ProcessInfo>& process) const {
            return (*this)(process.get());
        }
    };
    struct ProcessAddressEqual {
        using is_transparent = void;
        static const ProcessInfo* address(const ProcessInfo* process) { return process; }
        static const ProcessInfo* address(const std::shared_ptr<ProcessInfo>& process) {
            return process.get();
        }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return address(a) == address(b);
        }
    };

    using AlarmsByRule = boost::unordered_flat_map<std::int32_t, boost::uuids::uuid>;
    boost::unordered_flat_map<std::shared_ptr<ProcessInfo>, AlarmsByRule, ProcessAddressHash,
                              ProcessAddressEqual>
        entries_;
};
