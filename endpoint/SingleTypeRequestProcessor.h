#pragma once
// A processor that serves one request kind: the generic `process` hands a request of that
// kind to the typed one, and refuses any other kind as wrong data through the server's
// checkResult (which throws), so a processor registered for the wrong kind fails loudly rather
// than answering a reply of the wrong message. Subclasses still register themselves in
// `attach` and withdraw in `detach`.

#include <string>
#include <variant>

#include "endpoint/IRequestProcessor.h"
#include "endpoint/NorvIpcServerBase.h"

template <typename Record>
class SingleTypeRequestProcessor : public IRequestProcessor {
public:
    static constexpr std::size_t kKind = ipc_requests::kindOf<Record>;

    std::string process(NorvIpcServerBase* server, ipc_requests::Request request) override {
        if (auto* record = std::get_if<Record>(&request)) {
            return process(server, std::move(*record));
        }
        server->checkResult(NorvIpcServerBase::kWrongData);
        return {};
    }

    virtual std::string process(NorvIpcServerBase* server, Record request) = 0;
};
