// Logons, account and group changes, and WMI activity. Accounts arrive as SID texts; this
// platform has no account database to name them, so names come from the packet or from
// the parser's account-name cache, which remembers what earlier packets said.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/regex.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"

namespace {

constexpr std::uint32_t kUserLoginActivity = 1;
constexpr std::uint32_t kUnresolvedSidNameUse = 1;

using WmiPropertyTable = std::unordered_map<std::wstring, std::wstring>;

const boost::wregex& wmiConsumerReferencePattern() {
    static const boost::wregex pattern(LR"re(\w+="(.+)")re", boost::regex::perl);
    return pattern;
}

const boost::wregex& wmiInstanceBlockPattern() {
    static const boost::wregex pattern(LR"re(\{(\n\t[\s\S]+?)\n\})re", boost::regex::perl);
    return pattern;
}

const boost::wregex& wmiPropertyLinePattern() {
    static const boost::wregex pattern(LR"re(\n\t(\S+) = ([^;]+);)re", boost::regex::perl);
    return pattern;
}

const boost::wregex& wmiNumberPattern() {
    static const boost::wregex pattern(LR"re([0-9]+)re", boost::regex::perl);
    return pattern;
}

// One managed-object block's "name = value;" lines; a value in double quotes loses them.
void parseWmiProperties(const std::wstring& block, WmiPropertyTable& table) {
    for (boost::wsregex_iterator it(block.begin(), block.end(), wmiPropertyLinePattern()), end;
         it != end; ++it) {
        std::wstring value = (*it)[2].str();
        if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
            value = value.substr(1, value.size() - 2);
        }
        table[(*it)[1].str()] = std::move(value);
    }
}

// The binary SID a "creatorsid" value lists as decimal bytes; nothing when a number does
// not fit a signed 32-bit integer.
std::optional<std::string> wmiCreatorSidBytes(const std::wstring& value) {
    std::string bytes;
    for (boost::wsregex_iterator it(value.begin(), value.end(), wmiNumberPattern()), end; it != end;
         ++it) {
        std::int64_t number = 0;
        for (const wchar_t digit : (*it)[0].str()) {
            number = number * 10 + (digit - L'0');
            if (number > INT32_MAX) {
                return std::nullopt;
            }
        }
        bytes.push_back(static_cast<char>(number & 0xFF));
    }
    return bytes;
}

void applyWmiProperties(IReporting* reporting, SidCache& sidCache, const WmiPropertyTable& table,
                        std::optional<UserInfo>& triggeringUser, std::wstring& target,
                        std::initializer_list<const wchar_t*> wantedKeys) {
    for (const auto& [name, value] : table) {
        if (name == L"creatorsid" && !triggeringUser) {
            // The bytes would name the account on a platform with an account database;
            // here only their validity matters.
            if (!wmiCreatorSidBytes(value)) {
                logFormatted(reporting, ReportingLevelDebug, "Invalid SID detected: {}",
                             utils::wideToUtf8(value));
                continue;
            }
            UserInfo user;
            sidCache.sync(user);
            triggeringUser = std::move(user);
            continue;
        }
        for (const wchar_t* key : wantedKeys) {
            if (name == key) {
                target = value;
            }
        }
    }
}

}  // namespace

UserInfo RawPacketsParser::readUserInfo(EventHandlerContext& context,
                                        hv::PacketAttribs sidAttribute,
                                        std::optional<hv::PacketAttribs> userNameAttribute,
                                        std::optional<hv::PacketAttribs> domainAttribute,
                                        std::optional<std::uint32_t> activityType) {
    UserInfo user;
    user.sid = requireRawPacketText(context.reader, sidAttribute);
    if (user.sid.empty()) {
        throw MissingRawPacketProperties({sidAttribute});
    }
    // No account database answers for a SID here, so the packet's own texts name it.
    user.sidNameUse = kUnresolvedSidNameUse;
    std::wstring userName;
    std::wstring domain;
    if (userNameAttribute) {
        if (const auto attribute = context.reader.find(*userNameAttribute)) {
            readRawPacketLowerText(*attribute, userName);
        }
    }
    if (domainAttribute) {
        if (const auto attribute = context.reader.find(*domainAttribute)) {
            readRawPacketLowerText(*attribute, domain);
        }
    }
    user.userName = !userName.empty() && !domain.empty() ? domain + L"\\" + userName : userName;
    sidCache_.sync(user, activityType);
    return user;
}

std::optional<UserInfo> RawPacketsParser::readOptionalUserInfo(
    EventHandlerContext& context, hv::PacketAttribs sidAttribute,
    std::optional<hv::PacketAttribs> userNameAttribute,
    std::optional<hv::PacketAttribs> domainAttribute) {
    try {
        return readUserInfo(context, sidAttribute, userNameAttribute, domainAttribute);
    } catch (const MissingRawPacketProperties&) {
        return std::nullopt;
    }
}

void RawPacketsParser::onUserLogon(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    const std::uint32_t activityType = requireRawPacketDword(context.reader, hv::ATT_EVENT_SUBTYPE);
    const std::uint32_t logonType =
        requireRawPacketDword(context.reader, hv::ATT_USER_ACTIVITY_TYPE);
    UserLogonActivityEvent event(process, packetTimestamp_, activityType);
    event.logonType = logonType;
    event.targetUser = readUserInfo(context, hv::ATT_USER_ACTIVITY_TARGET_SID);
    if (activityType != kUserLoginActivity) {
        send(event);
        return;
    }
    if (auto doneBy = readOptionalUserInfo(context, hv::ATT_USER_ACTIVITY_SUBJECT_SID)) {
        event.doneByUser = std::move(*doneBy);
    }
    event.authPackageName =
        requireRawPacketLowerText(context.reader, hv::ATT_USER_ACTIVITY_LOGON_AUTH_PACKAGE_NAME);
    event.logonProcessName =
        requireRawPacketLowerText(context.reader, hv::ATT_USER_ACTIVITY_LOGON_PROCESS_NAME);
    event.elevatedToken =
        requireRawPacketFlag(context.reader, hv::ATT_USER_ACTIVITY_LOGON_ELEVATED_TOKEN);
    if (!isRemoteLogonType(logonType)) {
        send(event);
        return;
    }
    UserRemoteLogonActivityEvent remote(process, packetTimestamp_, activityType);
    remote.logonType = event.logonType;
    remote.targetUser = std::move(event.targetUser);
    remote.doneByUser = std::move(event.doneByUser);
    remote.authPackageName = std::move(event.authPackageName);
    remote.logonProcessName = std::move(event.logonProcessName);
    remote.elevatedToken = event.elevatedToken;
    readRawPacketLowerTextInto(context.reader, hv::ATT_USER_ACTIVITY_LOGON_WORKSTATION,
                               remote.hostName);
    std::optional<std::wstring> addressText;
    readRawPacketLowerTextInto(context.reader, hv::ATT_USER_ACTIVITY_LOGON_IP_ADDRESS, addressText);
    if (addressText) {
        // Numeric text only: a host name would need the resolver, which must never run
        // while the packet lock is held; such a logon is reported without an address.
        remote.address = ipEndpointFromText(*addressText);
    }
    send(remote);
}

void RawPacketsParser::onUsersManagement(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    const std::uint32_t activityType = requireRawPacketDword(context.reader, hv::ATT_EVENT_SUBTYPE);
    UserManagementActivityEvent event(process, packetTimestamp_, activityType);
    event.targetUser = readUserInfo(context, hv::ATT_USER_ACTIVITY_TARGET_SID,
                                    hv::ATT_USER_ACTIVITY_TARGET_USER_NAME,
                                    hv::ATT_USER_ACTIVITY_TARGET_DOMAIN_NAME, activityType);
    event.doneByUser = readUserInfo(context, hv::ATT_USER_ACTIVITY_SUBJECT_SID);
    send(event);
}

void RawPacketsParser::onGroupsManagement(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    const std::uint32_t activityType = requireRawPacketDword(context.reader, hv::ATT_EVENT_SUBTYPE);
    UserInGroupManagementActivityEvent event(process, packetTimestamp_, activityType);
    UserInfo group = readUserInfo(context, hv::ATT_USER_ACTIVITY_TARGET_SID,
                                  hv::ATT_USER_ACTIVITY_TARGET_USER_NAME,
                                  hv::ATT_USER_ACTIVITY_TARGET_DOMAIN_NAME);
    event.groupSid = std::move(group.sid);
    event.groupName = std::move(group.userName);
    event.groupSidNameUse = group.sidNameUse;
    event.doneByUser = readUserInfo(context, hv::ATT_USER_ACTIVITY_SUBJECT_SID);
    if (auto member = readOptionalUserInfo(context, hv::ATT_USER_ACTIVITY_MEMBER_SID)) {
        event.targetUser = std::move(*member);
    }
    send(event);
}

void RawPacketsParser::onWmiPersistence(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    std::wstring filterName = requireRawPacketLowerText(context.reader, hv::ATT_WMI_STR1);
    const std::wstring consumerReference =
        requireRawPacketLowerText(context.reader, hv::ATT_WMI_STR2);
    const std::wstring instances = requireRawPacketLowerText(context.reader, hv::ATT_WMI_STR3);
    WmiPersistenceEvent event(process, packetTimestamp_);
    event.eventFilterName = std::move(filterName);
    boost::wsmatch reference;
    if (!boost::regex_match(consumerReference, reference, wmiConsumerReferencePattern())) {
        return;
    }
    event.eventConsumerName = reference[1].str();
    boost::wsregex_iterator block(instances.begin(), instances.end(), wmiInstanceBlockPattern());
    const boost::wsregex_iterator end;
    if (block == end) {
        return;
    }
    const std::wstring filterBlock = (*block)[1].str();
    if (++block == end) {
        return;
    }
    const std::wstring consumerBlock = (*block)[1].str();
    WmiPropertyTable filterProperties;
    WmiPropertyTable consumerProperties;
    parseWmiProperties(filterBlock, filterProperties);
    parseWmiProperties(consumerBlock, consumerProperties);
    applyWmiProperties(log(), sidCache_, filterProperties, event.triggeringUser, event.query,
                       {L"query"});
    applyWmiProperties(
        log(), sidCache_, consumerProperties, event.triggeringUser, event.handler,
        {L"commandlinetemplate", L"executablepath", L"scriptfilename", L"scripttext"});
    send(event);
}

void RawPacketsParser::onWmiExecution(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    // The client machine's name has no vocabulary name of its own.
    constexpr auto kClientMachineAttribute = static_cast<hv::PacketAttribs>(0x190602);
    std::wstring className = requireRawPacketLowerText(context.reader, hv::ATT_WMI_STR1);
    std::wstring methodName = requireRawPacketLowerText(context.reader, hv::ATT_WMI_STR2);
    std::wstring commandLine = requireRawPacketLowerText(context.reader, hv::ATT_WMI_STR3);
    std::wstring clientMachine = requireRawPacketLowerText(context.reader, kClientMachineAttribute);
    const bool isLocal = requireRawPacketFlag(context.reader, hv::ATT_WMI_ISLOCAL);
    const std::uint32_t clientPid = requireRawPacketDword(context.reader, hv::ATT_WMI_CLIENT_PID);
    const std::uint32_t targetPid = requireRawPacketDword(context.reader, hv::ATT_WMI_TARGET_PID);
    WmiExecutionEvent event(process, packetTimestamp_, std::move(className), std::move(methodName),
                            std::move(commandLine), isLocal, std::move(clientMachine),
                            findProcess(clientPid, receiveTimeCount()),
                            findProcess(targetPid, receiveTimeCount()));
    send(event);
}

void RawPacketsParser::onWmiQuery(EventHandlerContext& context) {
    const auto process = actingProcess(context);
    if (!process) {
        return;
    }
    std::wstring query = requireRawPacketLowerText(context.reader, hv::ATT_WMI_STR1);
    std::wstring clientMachine = requireRawPacketLowerText(context.reader, hv::ATT_WMI_STR2);
    const bool isLocal = requireRawPacketFlag(context.reader, hv::ATT_WMI_ISLOCAL);
    const std::uint32_t clientPid = requireRawPacketDword(context.reader, hv::ATT_WMI_CLIENT_PID);
    WmiQueryEvent event(process, packetTimestamp_, std::move(query), isLocal,
                        std::move(clientMachine), findProcess(clientPid, receiveTimeCount()));
    send(event);
}
