#include "server/access/AccessRights.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <locale>
#include <set>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace zoa {
namespace {

// UUID text in the 8-4-4-4-12 form, read at compile time so that the tables below keep the
// texts operators and the management server know.
consteval std::uint8_t hexNibble(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    throw "not a lower-case hexadecimal digit";
}

consteval boost::uuids::uuid uuidLiteral(std::string_view text) {
    if (text.size() != 36) {
        throw "not a 36-character UUID";
    }
    boost::uuids::uuid uuid{};
    std::size_t pos = 0;
    for (std::size_t byte = 0; byte < 16; ++byte) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            if (text[pos] != '-') {
                throw "dash expected";
            }
            ++pos;
        }
        uuid.data[byte] =
            static_cast<std::uint8_t>(hexNibble(text[pos]) << 4 | hexNibble(text[pos + 1]));
        pos += 2;
    }
    return uuid;
}

constexpr bool sameUuid(const boost::uuids::uuid& a, const boost::uuids::uuid& b) {
    for (std::size_t i = 0; i < 16; ++i) {
        if (a.data[i] != b.data[i]) {
            return false;
        }
    }
    return true;
}

enum class PermissionObject : std::size_t {
#define X(identifier, uuid, name) identifier,
#include "server/access/PermissionObjects.def"
#undef X
};

struct PermissionObjectRow {
    boost::uuids::uuid uuid;
    std::string_view name;
};

constexpr PermissionObjectRow kPermissionObjects[] = {
#define X(identifier, uuid, name) {uuidLiteral(uuid), name},
#include "server/access/PermissionObjects.def"
#undef X
};
static_assert(std::size(kPermissionObjects) == 64);

// A name lookup takes the first row of a UUID, so a repeated UUID would hide a name.
constexpr bool permissionObjectUuidsUnique() {
    for (std::size_t i = 0; i < std::size(kPermissionObjects); ++i) {
        for (std::size_t j = i + 1; j < std::size(kPermissionObjects); ++j) {
            if (sameUuid(kPermissionObjects[i].uuid, kPermissionObjects[j].uuid)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(permissionObjectUuidsUnique());

constexpr const boost::uuids::uuid& uuidOf(PermissionObject object) {
    return kPermissionObjects[static_cast<std::size_t>(object)].uuid;
}

// Permission groups of this product that have no display name of their own.
constexpr boost::uuids::uuid kModuleActionsGroup =
    uuidLiteral("00000000-0000-0000-7022-000000000005");
constexpr boost::uuids::uuid kDetectionsGroup = uuidLiteral("00000000-0000-0000-7022-000000000009");
constexpr boost::uuids::uuid kModuleMarksGroup =
    uuidLiteral("00000000-0000-0000-7022-000000000012");
constexpr boost::uuids::uuid kScriptMarksGroup =
    uuidLiteral("00000000-0000-0000-7022-000000000015");
constexpr boost::uuids::uuid kRulesGroup = uuidLiteral("00000000-0000-0000-7022-000000000017");
constexpr boost::uuids::uuid kExclusionsGroup = uuidLiteral("00000000-0000-0000-7022-000000000021");
constexpr boost::uuids::uuid kTasksGroup = uuidLiteral("00000000-0000-0000-7022-000000000025");

// The bounds of the functional permissions 01 to 29 (lower bound excluded).
constexpr boost::uuids::uuid kFunctionalPermissionsBase =
    uuidLiteral("00000000-0000-0000-7022-000000000000");
constexpr boost::uuids::uuid kLastFunctionalPermission =
    uuidLiteral("00000000-0000-0000-7022-000000000029");

constexpr std::string_view kAccessTypeNames[] = {"", "Read", "Write", "ReadOwn", "WriteOwn", "Use"};

constexpr int accessTypeRank(AccessType type) {
    switch (type) {
        case AccessType::Write:
            return 2;
        case AccessType::Use:
            return 1;
        default:
            return 0;
    }
}

using AccessRightSet = std::set<AccessRight>;
using Translate = void (*)(const AccessRight& input, AccessRightSet& output);

// One row of a translation table. With `matchAnyType` 0 the row applies to an input right
// equal to its key; with 1 to every right on the key's object.
struct TranslationRule {
    std::int32_t matchAnyType;
    AccessRight key;
    Translate translate;
    bool keepOriginal;
};

// Adds one right per object, each of the input right's type.
template <std::size_t N>
struct TranslateIntoUuid {
    std::array<boost::uuids::uuid, N> uuids;

    void operator()(const AccessRight& input, AccessRightSet& output) const {
        for (const boost::uuids::uuid& uuid : uuids) {
            output.insert(AccessRight{uuid, input.type});
        }
    }
};

template <const auto& translation>
void runTranslation(const AccessRight& input, AccessRightSet& output) {
    translation(input, output);
}

using enum PermissionObject;

constexpr TranslateIntoUuid<4> kIncidentManagementParts{
    {uuidOf(CreateAndEditIncidents), uuidOf(AddObjectsToIncidents), uuidOf(AssignIncidents),
     uuidOf(ChangeIncidentStatus)}};
constexpr TranslateIntoUuid<5> kInheritedClientTriggers{
    {uuidOf(ClientTriggerShutdown), uuidOf(ClientTriggerOnDemandScan),
     uuidOf(ClientTriggerSysvaneLogRequest), uuidOf(ClientTriggerIsolate),
     uuidOf(ClientTriggerEndIsolation)}};
constexpr TranslateIntoUuid<7> kClientTaskTypes{
    {uuidOf(ClientTaskShutdown), uuidOf(ClientTaskOnDemandScan),
     uuidOf(ClientTaskSysvaneLogRequest), uuidOf(ClientTaskIsolate), uuidOf(ClientTaskEndIsolation),
     uuidOf(ClientTaskSubmitFileToSdx), uuidOf(ClientTaskLogOutUser)}};
constexpr TranslateIntoUuid<4> kModuleActions{
    {uuidOf(BlockModule), uuidOf(CleanModule), uuidOf(KillProcess), uuidOf(RemoteShellAccess)}};
constexpr TranslateIntoUuid<2> kDetectionActions{
    {uuidOf(ResolveDetection), uuidOf(ChangeDetectionPriority)}};
constexpr TranslateIntoUuid<2> kModuleMarks{
    {uuidOf(ModuleMarkAsSafe), uuidOf(ModuleMarkAsInspected)}};
constexpr TranslateIntoUuid<1> kScriptMarks{{uuidOf(ScriptsMarkAsSafe)}};
constexpr TranslateIntoUuid<3> kRuleActions{
    {uuidOf(CreateAndManageRules), uuidOf(EnableDisableRules), uuidOf(ImportExportRules)}};
constexpr TranslateIntoUuid<3> kExclusionActions{{uuidOf(CreateAndManageExclusion),
                                                  uuidOf(EnableDisableExclusions),
                                                  uuidOf(ImportExportExclusions)}};
constexpr TranslateIntoUuid<2> kTaskActions{
    {uuidOf(CreateAndManageTasks), uuidOf(PauseResumeTasks)}};
constexpr TranslateIntoUuid<1> kDownloadManagement{{uuidOf(DownloadManagement)}};
constexpr TranslateIntoUuid<3> kDownloads{
    {uuidOf(DownloadExecutableFile), uuidOf(DownloadScripts), uuidOf(DownloadManagement)}};
constexpr TranslateIntoUuid<1> kQuestionResolution{{uuidOf(ResolveQuestionsNotifications)}};
constexpr TranslateIntoUuid<1> kRemoteShell{{uuidOf(RemoteShellAccess)}};

constexpr AccessRight anyTypeOf(const boost::uuids::uuid& uuid) {
    return AccessRight{uuid, AccessType::None};
}

constexpr TranslationRule kPermissionGroupRules[] = {
    {1, anyTypeOf(uuidOf(IncidentManagement)), &runTranslation<kIncidentManagementParts>, false},
    {1, anyTypeOf(uuidOf(ClientTriggerInherited)), &runTranslation<kInheritedClientTriggers>,
     false},
    {1, anyTypeOf(uuidOf(ClientTasks)), &runTranslation<kClientTaskTypes>, false},
    {1, anyTypeOf(kModuleActionsGroup), &runTranslation<kModuleActions>, false},
    {1, anyTypeOf(kDetectionsGroup), &runTranslation<kDetectionActions>, false},
    {1, anyTypeOf(kModuleMarksGroup), &runTranslation<kModuleMarks>, false},
    {1, anyTypeOf(kScriptMarksGroup), &runTranslation<kScriptMarks>, false},
    {1, anyTypeOf(kRulesGroup), &runTranslation<kRuleActions>, false},
    {1, anyTypeOf(kExclusionsGroup), &runTranslation<kExclusionActions>, false},
    {1, anyTypeOf(kTasksGroup), &runTranslation<kTaskActions>, false},
    {1, anyTypeOf(uuidOf(DownloadExecutableFile)), &runTranslation<kDownloadManagement>, true},
    {1, anyTypeOf(uuidOf(DownloadScripts)), &runTranslation<kDownloadManagement>, true},
    {1, anyTypeOf(uuidOf(DownloadData)), &runTranslation<kDownloads>, false},
    {1, anyTypeOf(uuidOf(Questions)), &runTranslation<kQuestionResolution>, false},
};
static_assert(std::size(kPermissionGroupRules) == 14);

// What a role grants, each with its own type whatever the role right's type.
struct GrantedRight {
    PermissionObject object;
    AccessType type;
};

constexpr GrantedRight kUserReadGrants[] = {
    {AccessToServer, AccessType::Read},
};

constexpr GrantedRight kUserWriteGrants[] = {
    {EditNotes, AccessType::Write},
    {EditTags, AccessType::Write},
    {DownloadExecutableFile, AccessType::Use},
    {DownloadScripts, AccessType::Use},
    {DownloadManagement, AccessType::Use},
    {ResolveDetection, AccessType::Write},
    {ChangeDetectionPriority, AccessType::Write},
    {IncidentManagement, AccessType::Write},
    {ModuleMarkAsSafe, AccessType::Write},
    {ModuleMarkAsInspected, AccessType::Write},
    {ScriptsMarkAsSafe, AccessType::Write},
    {EnableDisableRules, AccessType::Write},
    {ImportExportRules, AccessType::Read},
    {EnableDisableExclusions, AccessType::Write},
    {ImportExportExclusions, AccessType::Read},
    {CreateAndManageTasks, AccessType::Write},
    {PauseResumeTasks, AccessType::Write},
    {ResolveQuestionsNotifications, AccessType::Write},
    {CreateAndEditIncidents, AccessType::Write},
    {AddObjectsToIncidents, AccessType::Write},
    {AssignIncidents, AccessType::Write},
    {ChangeIncidentStatus, AccessType::Write},
};

constexpr GrantedRight kAdministratorWriteGrants[] = {
    {ChangeServerSettings, AccessType::Write},
    {BlockModule, AccessType::Write},
    {CleanModule, AccessType::Write},
    {KillProcess, AccessType::Use},
    {CreateAndManageRules, AccessType::Write},
    {ImportExportRules, AccessType::Write},
    {CreateAndManageExclusion, AccessType::Write},
    {ImportExportExclusions, AccessType::Write},
    {GroupsAndComputers, AccessType::Use},
    {ClientTaskSysvaneLogRequest, AccessType::Write},
    {ClientTaskOnDemandScan, AccessType::Write},
    {ClientTaskShutdown, AccessType::Write},
    {ClientTaskIsolate, AccessType::Write},
    {ClientTaskEndIsolation, AccessType::Write},
    {RemoteShellAccess, AccessType::Use},
    {ClientTaskSubmitFileToSdx, AccessType::Use},
    {ClientTaskLogOutUser, AccessType::Write},
    {AuditLog, AccessType::Read},
};

void grant(std::span<const GrantedRight> grants, AccessRightSet& output) {
    for (const GrantedRight& granted : grants) {
        output.insert(AccessRight{uuidOf(granted.object), granted.type});
    }
}

void translateUserRead(const AccessRight& /*input*/, AccessRightSet& output) {
    grant(kUserReadGrants, output);
}

// Each role grants what the weaker one does, then its own.
void translateUserWrite(const AccessRight& input, AccessRightSet& output) {
    translateUserRead(input, output);
    grant(kUserWriteGrants, output);
}

void translateAdministratorWrite(const AccessRight& input, AccessRightSet& output) {
    translateUserWrite(input, output);
    grant(kAdministratorWriteGrants, output);
}

constexpr TranslationRule kRoleRules[] = {
    {0, {uuidOf(HalvikAdministrator), AccessType::Write}, &translateAdministratorWrite, false},
    {0, {uuidOf(HalvikUser), AccessType::Write}, &translateUserWrite, false},
    {0, {uuidOf(HalvikUser), AccessType::Read}, &translateUserRead, false},
};

constexpr TranslationRule kRemoteShellRule[] = {
    {1, anyTypeOf(uuidOf(ClientTaskRunCommand)), &runTranslation<kRemoteShell>, false},
};

constexpr TranslationRule kExclusionQuestionsRule[] = {
    {1, anyTypeOf(uuidOf(CreateAndManageExclusion)), &runTranslation<kQuestionResolution>, true},
};

constexpr PermissionObject kInheritedObjects[] = {
    ClientTriggerInherited,
    ClientTriggerOnDemandScan,
    ClientTriggerShutdown,
    ClientTriggerSysvaneLogRequest,
    ClientTriggerRunCommand,
    ClientTriggerIsolate,
    ClientTriggerEndIsolation,
    ServerTasksAndTriggersInherited,
    ServerTaskUserSynchronizationInherited,
};

// Every input right goes through the first row that matches it, or into the set unchanged.
void applyAccessRightTranslations(std::span<const TranslationRule> table,
                                  std::span<const AccessRight> input, AccessRightSet& output) {
    for (const AccessRight& right : input) {
        const auto rule = std::find_if(table.begin(), table.end(), [&](const TranslationRule& row) {
            return row.key.uuid == right.uuid &&
                   (row.matchAnyType != 0 || row.key.type == right.type);
        });
        if (rule == table.end()) {
            output.insert(right);
            continue;
        }
        rule->translate(right, output);
        if (rule->keepOriginal) {
            output.insert(right);
        }
    }
}

bool isRole(const boost::uuids::uuid& uuid) {
    return uuid == uuidOf(HalvikAdministrator) || uuid == uuidOf(HalvikUser);
}

}  // namespace

bool operator<(const AccessRight& a, const AccessRight& b) {
    if (a.uuid != b.uuid) {
        return a.uuid < b.uuid;
    }
    return accessTypeRank(a.type) < accessTypeRank(b.type);
}

std::string permissionObjectName(const boost::uuids::uuid& uuid) {
    for (const PermissionObjectRow& row : kPermissionObjects) {
        if (row.uuid == uuid) {
            return std::string(row.name);
        }
    }
    return boost::uuids::to_string(uuid);
}

std::string_view accessTypeName(AccessType type) {
    const auto value = static_cast<std::int32_t>(type);
    if (value < 0 || static_cast<std::size_t>(value) >= std::size(kAccessTypeNames)) {
        throw std::out_of_range(fmt::format("Access type {} has no name", value));
    }
    return kAccessTypeNames[value];
}

AccessType parseAccessType(std::string_view text) {
    const std::locale locale;
    for (const AccessType type : {AccessType::Read, AccessType::Write, AccessType::ReadOwn,
                                  AccessType::WriteOwn, AccessType::Use}) {
        if (boost::algorithm::iequals(text, accessTypeName(type), locale)) {
            return type;
        }
    }
    throw std::runtime_error(fmt::format("Wrong access type '{}'", text));
}

std::string toString(const AccessRight& right) {
    return fmt::format("{}:{}", permissionObjectName(right.uuid), accessTypeName(right.type));
}

std::string toString(const std::vector<AccessRight>& rights) {
    std::string text;
    for (std::size_t i = 0; i < rights.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += toString(rights[i]);
    }
    return text;
}

std::string formatUuidList(std::span<const std::reference_wrapper<const boost::uuids::uuid>> uuids,
                           unsigned limit) {
    std::string text;
    std::size_t written = 0;
    for (const boost::uuids::uuid& uuid : uuids) {
        if (written > 0) {
            text += ", ";
        }
        text += boost::uuids::to_string(uuid);
        if (++written > limit) {
            text += "...";
            break;
        }
    }
    return text;
}

bool isBuiltInPermissionObject(const boost::uuids::uuid& uuid) {
    const bool zeroPrefix =
        std::all_of(uuid.data, uuid.data + 8, [](std::uint8_t b) { return b == 0; });
    return zeroPrefix && uuid.data[8] == 0x70 && (uuid.data[9] == 0x22 || uuid.data[9] == 0x04);
}

void removeInheritedAccessRights(std::vector<AccessRight>& rights) {
    std::erase_if(rights, [](const AccessRight& right) {
        return std::any_of(std::begin(kInheritedObjects), std::end(kInheritedObjects),
                           [&](PermissionObject object) { return uuidOf(object) == right.uuid; });
    });
}

void normalizeAccessRights(std::vector<AccessRight>& rights) {
    std::sort(rights.begin(), rights.end());
    auto kept = rights.begin();
    for (auto run = rights.begin(); run != rights.end();) {
        const auto runEnd = std::find_if(
            run, rights.end(), [&](const AccessRight& right) { return right.uuid != run->uuid; });
        AccessRight merged = *run;
        const auto hasType = [&](AccessType type) {
            return std::any_of(run, runEnd,
                               [&](const AccessRight& right) { return right.type == type; });
        };
        if (hasType(AccessType::Write)) {
            merged.type = AccessType::Write;
        } else if (hasType(AccessType::Use)) {
            merged.type = AccessType::Use;
        }
        *kept++ = merged;
        run = runEnd;
    }
    rights.erase(kept, rights.end());
}

std::vector<AccessRight> missingAccessRights(const std::vector<AccessRight>& granted,
                                             std::span<const AccessRight> required) {
    std::vector<AccessRight> missing;
    for (const AccessRight& need : required) {
        const bool covered =
            std::any_of(granted.begin(), granted.end(), [&](const AccessRight& have) {
                return have.uuid == need.uuid &&
                       accessTypeRank(have.type) >= accessTypeRank(need.type);
            });
        if (!covered) {
            missing.push_back(need);
        }
    }
    return missing;
}

std::vector<boost::uuids::uuid> expandPermissionObject(const boost::uuids::uuid& uuid) {
    AccessRightSet expanded;
    const AccessRight group{uuid, AccessType::None};
    applyAccessRightTranslations(kPermissionGroupRules, std::span(&group, 1), expanded);
    std::vector<boost::uuids::uuid> uuids;
    uuids.reserve(expanded.size());
    for (const AccessRight& right : expanded) {
        uuids.push_back(right.uuid);
    }
    return uuids;
}

std::vector<AccessRight> translateAccessRights(std::int32_t selector,
                                               const std::vector<AccessRight>& rights) {
    AccessRightSet translated;
    applyAccessRightTranslations(kPermissionGroupRules, rights, translated);
    applyAccessRightTranslations(kRoleRules, rights, translated);
    if (selector == 1) {
        applyAccessRightTranslations(kExclusionQuestionsRule, rights, translated);
        translated.insert(AccessRight{uuidOf(AuditLog), AccessType::Read});
        applyAccessRightTranslations(kRemoteShellRule, rights, translated);
    } else if (selector == 2) {
        applyAccessRightTranslations(kRemoteShellRule, rights, translated);
    }
    return {translated.begin(), translated.end()};
}

bool hasProductAccess(std::int32_t kind, const std::vector<AccessRight>& rights) {
    const auto any = [&](auto test) {
        return std::any_of(rights.begin(), rights.end(),
                           [&](const AccessRight& right) { return test(right.uuid); });
    };
    switch (kind) {
        case 0:
            return any(isRole);
        case 1:
            return any([](const boost::uuids::uuid& uuid) {
                return isRole(uuid) ||
                       (kFunctionalPermissionsBase < uuid && !(kLastFunctionalPermission < uuid));
            });
        case 2:
        case 3:
            return any([](const boost::uuids::uuid& uuid) {
                return isRole(uuid) || uuid == uuidOf(AccessToServer);
            });
        default:
            return false;
    }
}

}  // namespace zoa
