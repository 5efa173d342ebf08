#pragma once
// Where the documents of a telemetry client go: the detection-and-response server, the
// maker's telemetry service, a dump file, or a stack of these. Channels answer failures as
// false and keep nothing: a document that failed is gone, since the client cleared its
// metrics when it was collected. A channel is used from one thread at a time (the periodic
// channel's upload thread); `markTestingEnvironment` may come from that thread only.

#include <functional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"

namespace telemetry {

class ITelemetryChannel {
public:
    virtual ~ITelemetryChannel() = default;

    // Collects the client's documents (clearing it) and delivers the first; `keepGoing` is
    // for channels that deliver several. An empty collection is nothing to deliver: true.
    virtual bool send(ITelemetryClient& client, const std::function<bool()>& keepGoing) {
        static_cast<void>(keepGoing);
        const std::vector<std::string> documents = client.collect(true);
        return documents.empty() || send(documents.front());
    }
    // Delivers one document.
    virtual bool send(const std::string& document) = 0;
    // False while the channel's target does not want documents yet.
    virtual bool shouldSend() { return true; }
    // What is sent from now on comes from a test installation, not a customer's.
    virtual void markTestingEnvironment() {}
};

}  // namespace telemetry
