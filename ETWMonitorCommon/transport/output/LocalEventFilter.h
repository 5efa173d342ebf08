#pragma once
// The local event filter as the batch serializer sees it: before an event goes into a batch
// for the server, the agent may drop it on the machine.
//
// LocalFilterRules holds the filter in force and reads it again when the policy changes;
// any thread may call it. For each run of events it serializes, the serializer asks it for
// a FilteringEvaluator, which only the serializer's thread uses; a filter change reaches
// the next evaluator, never one in use.
//
// KeepAllFilterRules keeps every event; it stands in until filter rules can be evaluated.

#include <memory>

class BaseEvent;
struct MachineInfo;

namespace filters {

class FilteringEvaluator {
public:
    virtual ~FilteringEvaluator() = default;
    // True keeps the event.
    virtual bool operator()(const BaseEvent* event) = 0;
    // Called after every dropped event: what the evaluator remembered of the dropped event's
    // process must not decide on the next one.
    virtual void clearCache() = 0;
};

class LocalFilterRules {
public:
    virtual ~LocalFilterRules() = default;
    // Reads the filter from the configuration again; true when a configured filter is in
    // force.
    virtual bool reload() = 0;
    // An evaluator of the filter now in force for events of the computer `computer`.
    virtual std::unique_ptr<FilteringEvaluator> createEvaluator(const MachineInfo& computer) = 0;
};

class KeepAllFilterRules final : public LocalFilterRules {
public:
    bool reload() override { return false; }
    std::unique_ptr<FilteringEvaluator> createEvaluator(const MachineInfo&) override {
        return std::make_unique<KeepAll>();
    }

private:
    class KeepAll final : public FilteringEvaluator {
    public:
        bool operator()(const BaseEvent*) override { return true; }
        void clearCache() override {}
    };
};

}  // namespace filters
