// The group "SystemInfo": the machine an event comes from rather than the event itself, its
// operating-system family, version and architecture, its tags and whether it is a server.
// The answers come from the groups manager, asked about the computer node the evaluation
// names, and are kept for as long as that very node object is bound.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/algorithm/string/predicate.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "server/GroupMachineInfo.h"
#include "server/groups/IGroupsManager.h"
#include "server/groups/INode.h"

namespace rules {
namespace {

struct SystemInfoName {
    const wchar_t* name;
    std::int64_t value;
};

// Tried in this order; the first name equal to the whole text wins.
constexpr std::array<SystemInfoName, 7> kSystemTypeNames{{
    {L"Windows", 0},
    {L"Win", 0},
    {L"Apple", 1},
    {L"macOs", 1},
    {L"macOsx", 1},
    {L"Osx", 1},
    {L"Linux", 2},
}};
constexpr std::array<SystemInfoName, 8> kSystemArchitectureNames{{
    {L"32", 0},
    {L"32bit", 0},
    {L"x86", 0},
    {L"64", 1},
    {L"64bit", 1},
    {L"x64", 1},
    {L"amd64", 1},
    {L"x86-64", 1},
}};

template <std::size_t N>
bool systemInfoValueOf(const std::array<SystemInfoName, N>& names, std::wstring_view text,
                       std::int64_t& value) {
    for (const SystemInfoName& row : names) {
        if (boost::algorithm::iequals(text, std::wstring_view(row.name))) {
            value = row.value;
            return true;
        }
    }
    return false;
}

class SystemInfoProvider : public PropertiesProviderCRT<SystemInfoProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    enum : std::uint32_t {
        SystemType = 0,
        SystemVersion = 1,
        SystemArchitecture = 2,
        Tags = 3,
        IsServer = 4,
    };
    static constexpr std::array<PropertyRow, 5> kProperties{{
        {SystemType, L"SystemType", PT_Integer},
        {SystemVersion, L"SystemVersion", PT_CaseInsensitiveString},
        {SystemArchitecture, L"SystemArchitecture", PT_Integer},
        {Tags, L"Tags", PT_StringsSet},
        {IsServer, L"IsServer", PT_Bool},
    }};
    static constexpr std::wstring_view kGroupName = L"SystemInfo";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    explicit SystemInfoProvider(IGroupsManager* source) : source_(source) {}

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<SystemInfoProvider>(*this);
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if ((id != SystemType && id != SystemArchitecture) || !machineInfo()) {
            return false;
        }
        // Both are signed 32-bit numbers to rules; the record keeps the architecture unsigned.
        value = id == SystemType ? static_cast<std::int64_t>(machineInfo_->osFamily)
                                 : static_cast<std::int64_t>(
                                       static_cast<std::int32_t>(machineInfo_->osArchitecture));
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        if (id != SystemVersion || !machineInfo()) {
            return false;
        }
        value = systemVersion_;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Bool>& value) override {
        if (id != IsServer || !machineInfo()) {
            return false;
        }
        value = machineInfo_->osIsServer;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_StringsSet>& value) override {
        if (id != Tags || !node_ || source_ == nullptr) {
            return false;
        }
        if (!tags_) {
            tags_ = source_->getComputerTags(node_->getId());
            if (!tags_) {
                return false;
            }
        }
        value = PropertyTypeView<PT_StringsSet>(*tags_);
        return true;
    }
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        switch (id) {
            case SystemType:
                return systemInfoValueOf(kSystemTypeNames, text, value);
            case SystemArchitecture:
                return systemInfoValueOf(kSystemArchitectureNames, text, value);
            default:
                return false;
        }
    }

protected:
    // Applies to every event at every scope: the machine is the same whatever is evaluated.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        const std::shared_ptr<INode>& node = context.getComputer();
        if (node != node_) {
            machineInfo_.reset();
            systemVersion_.clear();
            tags_.reset();
            node_ = node;
        }
        return true;
    }

private:
    // The record of the bound node, asked for once and kept; an absent answer is asked for
    // again on the next read. Nothing without a node or a groups manager.
    bool machineInfo() {
        if (!machineInfo_) {
            if (!node_ || source_ == nullptr) {
                return false;
            }
            machineInfo_ = source_->getMachineData(node_->getId());
            if (!machineInfo_) {
                return false;
            }
            // Lower-cased as the patterns it is compared with are ("23C64" finds "23c64").
            systemVersion_ = utils::toLower(utils::utf8ToWide(machineInfo_->osVersion.text()));
        }
        return true;
    }

    IGroupsManager* source_;
    std::shared_ptr<INode> node_;
    std::optional<da::GroupMachineInfo> machineInfo_;
    std::wstring systemVersion_;
    std::optional<std::set<std::wstring>> tags_;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createSystemInfoProvider(IGroupsManager* groupsManager) {
    return std::make_unique<SystemInfoProvider>(groupsManager);
}

}  // namespace rules
