#pragma once
// On whose behalf a data-layer change is made, and where the request came from.
//
// Every operation that changes what an operator sees takes a context. The data layer reads
// `getOrigin` once before an audited call, stamps each audit record it builds with
// `getUserUuid`, and calls `onAuditRecordsStored` at most once per call, when the call's records
// are written: just before its transaction commits, or, after the call failed with an
// exception, once they were written (marked failed) on a connection of their own. When they
// could not be written it is not called.
//
// Ownership: the caller owns the context and keeps it alive for as long as any call or object
// it was handed to may use it. A context is used by the thread that issued the call; the null
// contexts below are immutable and may be shared freely.

#include <cstdint>

#include <boost/uuid/uuid.hpp>

namespace audit_log {

class IAuditContext {
public:
    virtual ~IAuditContext() = default;

    // The acting console user; the nil UUID stands for the system itself.
    virtual boost::uuids::uuid getUserUuid() const = 0;
    // 0 for ordinary requests, 1 for requests of external origin.
    virtual std::int32_t getOrigin() const { return 0; }
    // The audit records of the call are stored (and its transaction, if any, about to commit).
    virtual void onAuditRecordsStored() = 0;
};

// The context of changes the server makes on its own account (automatic resolution, merges):
// the system user unless a user is given, and no reaction to stored records.
class NullAuditContext : public IAuditContext {
public:
    NullAuditContext() = default;
    explicit NullAuditContext(const boost::uuids::uuid& userUuid) : userUuid_(userUuid) {}

    boost::uuids::uuid getUserUuid() const override { return userUuid_; }
    void onAuditRecordsStored() override {}

private:
    boost::uuids::uuid userUuid_{};
};

// As NullAuditContext, for requests that came from outside the console.
class NullAuditContextExternal : public NullAuditContext {
public:
    using NullAuditContext::NullAuditContext;

    std::int32_t getOrigin() const override { return 1; }
};

}  // namespace audit_log
