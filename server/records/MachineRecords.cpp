#include "server/records/MachineRecords.h"

#include "server/records/RecordJson.h"

namespace da {

using record_json::writeMember;

ISerializer& operator<<(ISerializer& serializer, const Machine& record) {
    serializer.beginObject();
#define NORVS_MACHINE_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#include "server/records/MachineRecords.def"
    serializer.endObject();
    return serializer;
}

ISerializer& writeMachineShort(ISerializer& serializer, const Machine& record) {
    serializer.beginObject();
#define NORVS_MACHINE_SHORT_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#include "server/records/MachineRecords.def"
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const IPv4AddressInfo& record) {
    serializer.beginObject();
    writeMember(serializer, "address", record.address);
    writeMember(serializer, "subnetMask", record.subnetMask);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const IPv6AddressInfo& record) {
    serializer.beginObject();
    writeMember(serializer, "address", record.address);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const NetworkAdapter& record) {
    serializer.beginObject();
    writeMember(serializer, "macaddress", record.macaddress);
    writeMember(serializer, "ipv4Addresses", record.ipv4Addresses);
    writeMember(serializer, "ipv6Addresses", record.ipv6Addresses);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ComputersByReceivedEvents& record) {
    serializer.beginObject();
    writeMember(serializer, "count", record.count);
    writeMember(serializer, "eventsRate", record.eventsRate);
    writeMember(serializer, "eventsReceivedLowerThreshold", record.eventsReceivedLowerThreshold);
    writeMember(serializer, "eventsReceivedUpperThreshold", record.eventsReceivedUpperThreshold);
    writeMember(serializer, "eventsStoredLowerThreshold", record.eventsStoredLowerThreshold);
    writeMember(serializer, "eventsStoredUpperThreshold", record.eventsStoredUpperThreshold);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ComputerListItem& record) {
    serializer.beginObject();
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "name", record.name);
    writeMember(serializer, "endpoint", record.endpoint);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const Target& record) {
    serializer.beginObject();
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "parentId", record.parentId);
    writeMember(serializer, "uuid", record.uuid);
    writeMember(serializer, "name", record.name);
    writeMember(serializer, "fqdn", record.fqdn);
    writeMember(serializer, "isTreeGroup", record.isTreeGroup);
    writeMember(serializer, "status", record.status);
    serializer.endObject();
    return serializer;
}

}  // namespace da
