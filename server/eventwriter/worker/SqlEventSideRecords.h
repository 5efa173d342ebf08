#pragma once
// Side records: what an event kind stores in tables of its own beside its event row. Each
// starts with the position of its event's record in the batch's record queue, so that event
// saving can pair the two.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <array>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/eventwriter/worker/PathTokenReference.h"
#include "server/eventwriter/worker/SqlEventRecord.h"

class ModuleReference;
class ProcessReference;
class UserGroupReference;
class UserReference;

// A piece of a script's text as it is stored: the text column holds at most 16000 characters.
struct ScriptContentPiece {
    const wchar_t* first = nullptr;
    std::uint16_t length = 0;
};

inline constexpr std::size_t kScriptContentPieceLength = 16000;

// Consecutive pieces of `content` from its first character; none for an empty text.
std::vector<ScriptContentPiece> splitScriptContent(const std::wstring& content);

struct AmsiScriptRecord {
    // Holds the interned content alive; the pieces point into it.
    AmsiScriptRecord(std::uint64_t eventIndex, const AmsiTriggerEvent& event);

    std::uint64_t eventIndex;
    std::wstring scriptAppName;
    std::wstring scriptName;
    ScriptContent content;
    std::vector<ScriptContentPiece> pieces;
    Sha1Hash sha1;
    Sha256Hash sha256;
    // The pieces already stored: a flush that failed within the script goes on after them.
    std::size_t piecesWritten = 0;
};

// A module that a load, drop, driver, service or scheduled-task event names beside its row, and
// whether the event's hashes of it were not computed from the file's contents.
struct AdditionalModuleEventRecord {
    std::uint64_t eventIndex = 0;
    std::shared_ptr<ModuleReference> module;
    bool fakeHash = false;
};

// The URL a module was downloaded from.
struct ModuleOriginUrl {
    std::shared_ptr<ModuleReference> module;
    std::wstring url;
};

// A file that a process dropped or loaded as a driver, with the process and its image.
struct ModuleDropRecord {
    std::shared_ptr<ModuleReference> module;
    std::shared_ptr<ModuleReference> processImage;
    std::shared_ptr<ProcessReference> process;
};

// One reply of a DNS resolution, at its place among the event's replies.
struct DnsReplyEventRecord {
    std::uint64_t eventIndex = 0;
    std::wstring text;
    std::uint32_t recordType = 0;
    std::uint16_t position = 0;
};

// The owners and group a user-management or logon event names. Logon type -1 for the
// management events, which carry none of the optional parts.
struct UserEventData {
    std::shared_ptr<UserReference> targetUser;
    std::shared_ptr<UserReference> doneBy;
    std::shared_ptr<UserGroupReference> group;
    std::int32_t logonType = -1;
    std::optional<std::wstring> authenticationPackage;
    std::optional<std::wstring> logonProcess;
    std::optional<std::uint8_t> elevatedToken;
};

struct UserEventDataRecord {
    std::uint64_t eventIndex = 0;
    UserEventData data;
};

// The access rights a process asked for when it opened another.
struct ProcessAccessRecord {
    std::int64_t eventIndex = 0;
    // Microseconds.
    std::int64_t time = 0;
    std::uint32_t accessRights = 0;
};

// The value a registry set-value event wrote; whether it is stored is decided when it is saved.
struct RegistryValueRecord {
    std::uint64_t eventIndex = 0;
    RegistryValue value;
};

// The new path of a renamed file (its record holds the old one).
struct FileRenameRecord {
    std::uint64_t eventIndex = 0;
    RecordTarget newPath;
};

// The protocol identified on a connection and its direction.
struct ProtocolIdentifiedRecord {
    std::uint64_t eventIndex = 0;
    std::wstring protocol;
    bool directionKnown = false;
    bool inbound = false;
};

// A module a process loaded, under the path it was loaded from.
struct LoadedModuleRecord {
    std::shared_ptr<ProcessReference> process;
    std::shared_ptr<ModuleReference> module;
    PathReference path;
};

// Metadata of a module whose reference did not take it (a stored row, or a new module that
// already holds its first metadata).
struct ModuleMetadataRecord {
    std::shared_ptr<ModuleReference> module;
    ModuleMetadata metadata;
};

// A module and the module it was unpacked or copied from.
struct ModuleFileOriginRecord {
    std::shared_ptr<ModuleReference> module;
    std::shared_ptr<ModuleReference> originParent;
};

// A service change, beside the record of the acting process.
struct WinServicesActivityRecord {
    std::uint64_t eventIndex = 0;
    std::wstring serviceName;
    std::int32_t activityType = 0;
    std::int32_t serviceType = 0;
    std::int32_t serviceLoadType = 0;
};

// A scheduled task: an executable action stores its arguments and working directory, a COM
// action its handler.
struct WinScheduledTaskRecord {
    std::uint64_t eventIndex = 0;
    std::wstring taskName;
    std::wstring taskLocation;
    std::int32_t isEnabled = 0;
    // Microseconds.
    std::optional<std::int64_t> boundary;
    std::optional<std::wstring> arguments;
    std::optional<std::wstring> workingDirectory;
    std::optional<boost::uuids::uuid> comHandler;
};

struct WmiPersistenceRecord {
    std::uint64_t eventIndex = 0;
    std::shared_ptr<UserReference> triggeringUser;
    std::wstring eventFilterName;
    std::wstring query;
    std::wstring eventConsumerName;
    std::wstring handler;
};

struct WmiExecutionRecord {
    std::uint64_t eventIndex = 0;
    std::wstring className;
    std::wstring methodName;
    std::wstring commandLine;
    bool isLocal = false;
    std::wstring clientMachineName;
    std::shared_ptr<ProcessReference> clientProcess;
};

struct WmiQueryEventRecord {
    std::uint64_t eventIndex = 0;
    std::wstring query;
    bool isLocal = false;
    std::wstring clientMachineName;
    std::shared_ptr<ProcessReference> clientProcess;
};

// A file a transfer job added; the event's record holds the local path.
struct BitsJobAddFileEventRecord {
    std::uint64_t eventIndex = 0;
    std::shared_ptr<UserReference> jobOwner;
    std::wstring jobTitle;
    std::uint64_t fileCount = 0;
    RecordTarget remotePath;
};

struct VolumeShadowCopyDeleteRecord {
    std::uint64_t eventIndex = 0;
    boost::uuids::uuid shadowId{};
    std::wstring snapshotDeviceObject;
    std::wstring originalVolumeName;
    std::wstring originatingMachine;
    std::wstring serviceMachine;
    std::wstring providerName;
};

struct USBMountRecord {
    std::uint64_t eventIndex = 0;
    std::wstring deviceName;
    std::wstring className;
    // The vendor id in the high 32 bits, the product id in the low ones.
    std::optional<std::uint64_t> vendorAndProduct;
    std::optional<std::wstring> bluetoothAddress;
    std::vector<USBDeviceInfo::InterfaceInfo> interfaces;
    // How far an earlier flush got: the device row, and the interfaces mapped to the event.
    bool mountWritten = false;
    std::size_t interfacesMapped = 0;
};
