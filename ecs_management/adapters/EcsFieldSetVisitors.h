#pragma once
// The field-set visitors: for a builder that holds an event of unknown class (the event that
// made a rule fire), each computes one optional field set from whichever event it is shown.
//
// A handled class stores its field set in `result` (replacing an earlier one, or emptying it
// when the event gives none) and its visit returns true exactly when `result` then holds one;
// any other class keeps the default visit, which returns false and leaves `result` alone. The
// caller moves `result` out after the visit. A visitor serves one record on one thread.
//
// Included by source files only: it pulls in the generated field sets it holds.

#include <optional>

#include "ETWMonitorCommon/events/Visitor.h"
#include "ecs/v8/destination.pb.h"
#include "ecs/v8/dll.pb.h"
#include "ecs/v8/file.pb.h"
#include "ecs/v8/network.pb.h"
#include "ecs_management/adapters/EcsAdapters.h"

namespace ecs_management::adapters {

class MaybeEcsDestinationFromVisitor : public ConstVisitor {
public:
    explicit MaybeEcsDestinationFromVisitor(RelatedValues& related) : related_(related) {}

    bool visitTcpIpEvent(const TcpIpEvent* event) override;
    bool visitTcpIpProtocolIdentifiedEvent(const TcpIpProtocolIdentifiedEvent* event) override;
    bool visitHttpEvent(const HttpEvent* event) override;
    bool visitMalwareAlarmEvent(const MalwareAlarmEvent* event) override;
    bool visitFirewallDetectionAlarmEvent(const FirewallDetectionAlarmEvent* event) override;
    bool visitBlockedAddressAlarmEvent(const BlockedAddressAlarmEvent* event) override;
    bool visitOriginUrlEvent(const OriginUrlEvent* event) override;
    bool visitUserRemoteLogonActivityEvent(const UserRemoteLogonActivityEvent* event) override;

private:
    bool store(std::optional<ecs::v8::Destination>&& value);

    RelatedValues& related_;

public:
    std::optional<ecs::v8::Destination> result;
};

class MaybeEcsDllFrom : public ConstVisitor {
public:
    MaybeEcsDllFrom(IModuleInfoCache* cache, RelatedValues& related)
        : cache_(cache), related_(related) {}

    bool visitDllLoadEvent(const DllLoadEvent* event) override;

private:
    IModuleInfoCache* cache_;
    RelatedValues& related_;

public:
    std::optional<ecs::v8::Dll> result;
};

class MaybeEcsFileFrom : public ConstVisitor {
public:
    MaybeEcsFileFrom(IModuleInfoCache* cache, RelatedValues& related)
        : cache_(cache), related_(related) {}

    bool visitFileIoCreateEvent(const FileIoCreateEvent* event) override;
    bool visitFileIoInfoEvent(const FileIoInfoEvent* event) override;
    bool visitFileRenameEvent(const FileRenameEvent* event) override;
    bool visitFileIoReadWriteEvent(const FileIoReadWriteEvent* event) override;
    bool visitModuleDropEvent(const ModuleDropEvent* event) override;
    bool visitDriverEvent(const DriverEvent* event) override;
    bool visitFileAttributeEvent(const FileAttributeEvent* event) override;

private:
    bool store(const std::optional<UniqueModuleIdentifier>& id, const Path& path);

    IModuleInfoCache* cache_;
    RelatedValues& related_;

public:
    std::optional<ecs::v8::File> result;
};

// No record carries a `network` field set yet: every handled class empties `result`.
class MaybeEcsNetworkFrom : public ConstVisitor {
public:
    explicit MaybeEcsNetworkFrom(RelatedValues& related) : related_(related) {}

    bool visitTcpIpEvent(const TcpIpEvent* event) override;
    bool visitTcpIpProtocolIdentifiedEvent(const TcpIpProtocolIdentifiedEvent* event) override;
    bool visitHttpEvent(const HttpEvent* event) override;
    bool visitDnsResolveEvent(const DnsResolveEvent* event) override;
    bool visitUserRemoteLogonActivityEvent(const UserRemoteLogonActivityEvent* event) override;

private:
    bool clearResult();

    [[maybe_unused]] RelatedValues& related_;

public:
    std::optional<ecs::v8::Network> result;
};

}  // namespace ecs_management::adapters
