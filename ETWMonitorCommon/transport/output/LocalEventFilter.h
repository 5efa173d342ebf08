#pragma once
// The local event filter as the batch serializer sees it: before an event goes into a batch
// for the server, the agent may drop it on the machine.
//
// An ILocalFilterRules holds the filter in force and reads it again when the policy changes;
// any thread may call it. For each run of events it serializes, the serializer asks it for
// an IFilteringEvaluator, which only the serializer's thread uses; a filter change reaches
// the next evaluator, never one in use.
//
// The rule-driven filter is filters::LocalFilterRules (LocalFilterRules.h); KeepAllFilterRules
// keeps every event, for tests and measurements that want the serializer alone.

#include <memory>

class BaseEvent;
class ProcessInfo;
struct MachineInfo;

namespace filters {

class IFilteringEvaluator {
public:
    virtual ~IFilteringEvaluator() = default;
    // True keeps the event. A rule action may hide the command line of the event's process
    // from what is written (hidesCommandLineOf); the shared process record stays as it is.
    virtual bool operator()(BaseEvent* event) = 0;
    // True when a rule of the filter hid the command line of `process`, in this evaluator's
    // events or in those of an earlier evaluator of the same filter.
    virtual bool hidesCommandLineOf(const ProcessInfo& /*process*/) const { return false; }
    // Called after every dropped event: what the evaluator remembered of the dropped event's
    // process must not decide on the next one.
    virtual void clearCache() = 0;
};

class ILocalFilterRules {
public:
    virtual ~ILocalFilterRules() = default;
    // Reads the filter from the configuration again; true when a configured filter is in
    // force.
    virtual bool reload() = 0;
    // An evaluator of the filter now in force for events of the computer `computer`.
    virtual std::unique_ptr<IFilteringEvaluator> createEvaluator(const MachineInfo& computer) = 0;
};

class KeepAllFilterRules final : public ILocalFilterRules {
public:
    bool reload() override { return false; }
    std::unique_ptr<IFilteringEvaluator> createEvaluator(const MachineInfo&) override {
        return std::make_unique<KeepAll>();
    }

private:
    class KeepAll final : public IFilteringEvaluator {
    public:
        bool operator()(BaseEvent*) override { return true; }
        void clearCache() override {}
    };
};

}  // namespace filters
