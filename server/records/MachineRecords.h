#pragma once
// The records that describe managed computers: the machine with its short form, its network
// adapters and their addresses, one bin of computers by received events, a computer in a list,
// and the target of a rule, exclusion or module setting (a computer or a computer group).
// Plain values, each with its JSON writer.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "server/records/RecordConventions.h"

class ISerializer;

namespace da {

// One computer. Its JSON members come in an order of their own (MachineRecords.def); zero-
// filled times are written as null. No equality.
struct Machine {
    // The network-isolation state as the database stores it.
    enum class IsolationType : std::int32_t {};

    std::int32_t id = 0;
    std::optional<boost::uuids::uuid> uuid;
    std::string name;
    machine_data::OsFamily osFamily = 3;
    std::string groupName;
    // Severity level 0-3 of the computer's alarms.
    std::int32_t status = 0;
    bool supportsNetworkIsolation = false;
    std::tm lastEvents{};
    // -1 when unknown.
    std::int32_t osArchitecture = -1;
    std::string osVersion;
    std::string agentVersion;
    bool removed = false;
    std::tm lastConnected{};
    std::tm lastStatusCheck{};
    bool endpoint = false;
    std::int64_t eventsReceived = 0;
    std::int64_t eventsStored = 0;
    std::string endpointVersion;
    std::int32_t statusScore = 0;
    std::int32_t informationalAlarms = 0;
    std::int32_t warningAlarms = 0;
    std::int32_t threatAlarms = 0;
    std::string fqdn;
    std::string description;
    std::vector<LocalizedName> tags;
    IsolationType isolated{};
    std::string osName;
    std::uint32_t fileHashType = 0;
};

struct IPv4AddressInfo {
    std::string address;
    std::string subnetMask;

    friend bool operator==(const IPv4AddressInfo&, const IPv4AddressInfo&) = default;
};

struct IPv6AddressInfo {
    std::string address;

    friend bool operator==(const IPv6AddressInfo&, const IPv6AddressInfo&) = default;
};

// JSON "macaddress" (all lower case), "ipv4Addresses", "ipv6Addresses".
struct NetworkAdapter {
    std::string macaddress;
    std::vector<IPv4AddressInfo> ipv4Addresses;
    std::vector<IPv6AddressInfo> ipv6Addresses;

    friend bool operator==(const NetworkAdapter&, const NetworkAdapter&) = default;
};

// One bin of the distribution of computers by received events.
struct ComputersByReceivedEvents {
    std::uint32_t count = 0;
    std::uint32_t eventsRate = 0;
    std::int64_t eventsReceivedLowerThreshold = 0;
    std::int64_t eventsReceivedUpperThreshold = 0;
    std::int64_t eventsStoredLowerThreshold = 0;
    std::int64_t eventsStoredUpperThreshold = 0;

    friend bool operator==(const ComputersByReceivedEvents&,
                           const ComputersByReceivedEvents&) = default;
};

struct ComputerListItem {
    std::int32_t id = 0;
    std::string name;
    bool endpoint = false;
};

// A computer or a group of the group tree that something applies to.
struct Target {
    std::int32_t id = 0;
    std::int32_t parentId = 0;
    std::optional<boost::uuids::uuid> uuid;
    std::string name;
    std::string fqdn;
    bool isTreeGroup = false;
    std::int32_t status = 0;

    friend bool operator==(const Target&, const Target&) = default;
};

ISerializer& operator<<(ISerializer& serializer, const Machine& record);
// The identity members only: "id", "uuid", "name", "osFamily", "groupName", "status",
// "supportsNetworkIsolation".
ISerializer& writeMachineShort(ISerializer& serializer, const Machine& record);
ISerializer& operator<<(ISerializer& serializer, const IPv4AddressInfo& record);
ISerializer& operator<<(ISerializer& serializer, const IPv6AddressInfo& record);
ISerializer& operator<<(ISerializer& serializer, const NetworkAdapter& record);
ISerializer& operator<<(ISerializer& serializer, const ComputersByReceivedEvents& record);
ISerializer& operator<<(ISerializer& serializer, const ComputerListItem& record);
ISerializer& operator<<(ISerializer& serializer, const Target& record);

}  // namespace da
