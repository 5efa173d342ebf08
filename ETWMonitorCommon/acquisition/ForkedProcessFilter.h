#pragma once
// The first stage of the parser's consumer chain when FilterOutForkedProcesses is on. A
// fork that execs at once is not worth a record of its own downstream: its creation is
// held back until something else is seen of it (an event of its own, a fork of its own,
// its end), and never sent when it execs; the exec'd record then names the forking
// process as its parent. A parent that ends while forks of it are held has its end held
// too, and sent, with the time and kind recorded at its end, once the last of them is
// settled.
//
// The filter keeps no state of its own: the bookkeeping (forked, forkStartReported,
// pendingForkCount, stop) lives on the records, which the packet thread alone writes,
// under the parser's lock.

#include <memory>

#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/Visitor.h"

class RawPacketsParser::ForkedProcessFilter final : public IEventsConsumer, public Visitor {
public:
    // `next` is borrowed.
    explicit ForkedProcessFilter(IEventsConsumer* next) : next_(next) {}

    // True when the event was forwarded or held; false when the next stage refused it or a
    // held creation it had to send first.
    bool consume(BaseEvent* event) override;
    // As consume; an event forwarded is handed on as it was given, one held is deleted.
    bool consumeOwned(std::unique_ptr<BaseEvent> event) override;
    // A ProcessEvent itself, visited without its double dispatch: `handOn()` hands it on
    // when the visit lets it go, and is called at most once; the event must not be touched
    // after that call. Defined beside the parser's sending of process events, its one user
    // outside the filter.
    template <typename Forward>
    bool passProcessEvent(ProcessEvent& event, Forward&& handOn);
    bool finish() override { return next_->finish(); }

    bool visitEvent(BaseEvent* event) override;
    bool visitProcessEvent(ProcessEvent* event) override;

    // Sends the held creation of an unreported fork at its own start time.
    bool reportForkStart(const std::shared_ptr<ProcessInfo>& process);
    // Sends a held end once no fork of the record is held any more.
    bool releaseParentStop(const std::shared_ptr<ProcessInfo>& process);

private:
    // One held fork of `parent` settled: true when one was held (a parent chosen for an
    // exec by other means than a fork holds none, and its count stays at zero).
    static bool settleFork(ProcessInfo& parent);
    // The event to the next stage: handed on when it is the one consumeOwned was given, else
    // lent. The event must not be touched afterwards.
    bool forward(BaseEvent* event);
    // Whatever the visit ends with, a held or refused event goes with the owning call that
    // set it, and a call made from within the visit leaves the event of the outer one where
    // it was.
    struct OwnedEventScope {
        std::unique_ptr<BaseEvent>& owned;
        std::unique_ptr<BaseEvent> outer;
        ~OwnedEventScope() { owned = std::move(outer); }
    };

    IEventsConsumer* next_;
    // The event of the consumeOwned call under way.
    std::unique_ptr<BaseEvent> owned_;
};
