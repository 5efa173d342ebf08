#pragma once
// Serves the endpoint security product's pulls of remediation records (IPC request kind 17).
// Each request names the first store key the product still wants: the store forgets the
// records below it, and the reply holds the records from there on, in key order, as many as
// fit into one IPC message. Every request also switches the remediation converter on, so
// records are kept once a product that reads them is there.
//
// `process` runs on the IPC server's dispatch thread while the pipeline appends to the store;
// the store serialises the two. The reporting sink, the converter and the store are borrowed
// and outlive the provider.

#include <memory>

#include "endpoint/SingleTypeRequestProcessor.h"

class IControllableConsumer;
class IReporting;

namespace events_storage {
class IRewindableStorage;
}

class RemediationEventsProvider
    : public SingleTypeRequestProcessor<ipc_requests::RemediationDataExport> {
public:
    RemediationEventsProvider(IReporting* reporting, IControllableConsumer* converter,
                              events_storage::IRewindableStorage* store);

    using SingleTypeRequestProcessor::process;
    // The serialised GetRemediationActionsResponse. A record that does not parse is left out;
    // so is one too large for any reply, with an Error line naming its key. Both stay in the
    // store until a later request's offset passes them.
    std::string process(NorvIpcServerBase* server,
                        ipc_requests::RemediationDataExport request) override;
    void attach(NorvIpcServerBase* server) override;
    void detach(NorvIpcServerBase* server) override;

private:
    IReporting* reporting_;
    IControllableConsumer* converter_;
    events_storage::IRewindableStorage* store_;
};

std::unique_ptr<RemediationEventsProvider> createRemediationEventsProvider(
    IReporting* reporting, IControllableConsumer* converter,
    events_storage::IRewindableStorage* store);
