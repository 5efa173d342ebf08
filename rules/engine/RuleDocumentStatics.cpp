#include "rules/engine/RuleDocumentStatics.h"

#include <boost/regex.hpp>

namespace rules {

// clang-format off
const std::array<OperationTypeOpcodes, kOperationTypeCount> operationTypeOpcodeTable{{
    {"WriteFile", {25}, 1},
    {"DeleteFile", {21, 28}, 2},
    {"RenameFile", {22}, 1},
    {"TruncateFile", {29}, 1},
    {"TcpIpConnect", {32}, 1},
    {"TcpIpAccept", {35}, 1},
    {"RegSetValue", {43}, 1},
    {"RegDeleteKey", {42}, 1},
    {"RegDeleteValue", {44}, 1},
    {"RegRenameKey", {49}, 1},
    {"HttpRequest", {48}, 1},
    {"CreateProcess", {1, 203, 6, 201}, 4},
    {"ModuleDrop", {50}, 1},
    {"LoadDLL", {52, 51, 53}, 3},
    {"CodeInjection", {14}, 1},
    {"DnsRequest", {54}, 1},
    {"Scripts", {63}, 1},
    {"UserLogin", {55, 88}, 2},
    {"UserLogout", {56, 89}, 2},
    {"UserActivate", {57}, 1},
    {"UserDisable", {58}, 1},
    {"UserCreate", {59}, 1},
    {"UserRemove", {60}, 1},
    {"UserAddToGroup", {61}, 1},
    {"UserRemoveFromGroup", {62}, 1},
    {"WmiPersistence", {64}, 1},
    {"WmiExecution", {65}, 1},
    {"WmiQuery", {66}, 1},
    {"OpenProcess", {15}, 1},
    {"ReadFile", {67}, 1},
    {"CreateNamedPipe", {68}, 1},
    {"TcpIpProtocolIdentified", {69}, 1},
    {"LoadDriver", {70}, 1},
    {"UnloadDriver", {71}, 1},
    {"SetFileAttribute", {72}, 1},
    {"SystemApiCall", {73}, 1},
    {"MultipleFilesChanged", {74}, 1},
    {"Detection", {75}, 1},
    {"ServiceInstalled", {76}, 1},
    {"ServiceStarted", {77}, 1},
    {"ScheduledTaskAdded", {81}, 1},
    {"VirtualDiskMounted", {85}, 1},
    {"BitsJobAddFile", {86}, 1},
    {"DeleteVolumeShadowCopy", {87}, 1},
    {"PnPDeviceConnected", {90}, 1},
    {"PnPDeviceDisconnected", {91}, 1},
    {"", {}, 0},
    {"ProcessStarted", {1, 203, 6, 201}, 4},
    {"ProcessEnded", {4, 2}, 2},
    {"Unclassified", {}, 0},
    {"NoOperation", {}, 0},
}};
// clang-format on

namespace {

constexpr const wchar_t kRuleNamePatternWideText[] =
    LR"(<name>\s*(?:<!\[CDATA\[)?(.*?)(?:\]\]>)?\s*</name>)";

const boost::wregex kRuleNameWideRegex(kRuleNamePatternWideText, boost::regex_constants::perl |
                                                                     boost::regex_constants::icase);

}  // namespace

const boost::wregex& ruleNamePattern = kRuleNameWideRegex;

}  // namespace rules
