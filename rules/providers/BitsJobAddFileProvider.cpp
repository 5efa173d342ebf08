// The group "BitsJobAddFile": a file added to a background-transfer job, with the job's
// title and owner, as the job event carries it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {
namespace {

class BitsJobAddFileProvider : public PropertiesProviderCRT<BitsJobAddFileProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    enum : std::uint32_t {
        JobTitle = 0,
        UserSid = 1,
        UserName = 2,
        SidNameUse = 3,
        FileCount = 4,
        RemoteName = 5,
        LocalName = 6,
    };
    static constexpr std::array<PropertyRow, 7> kProperties{{
        {JobTitle, L"JobTitle", PT_CaseInsensitiveString},
        {UserSid, L"UserSid", PT_CaseInsensitiveString},
        {UserName, L"UserName", PT_CaseInsensitiveString},
        {SidNameUse, L"SidNameUse", PT_Integer},
        {FileCount, L"FileCount", PT_UnsignedInteger},
        {RemoteName, L"RemoteName", PT_Path},
        {LocalName, L"LocalName", PT_Path},
    }};
    static constexpr std::wstring_view kGroupName = L"BitsJobAddFile";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<BitsJobAddFileProvider>(*this);
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        switch (id) {
            case JobTitle:
                value = jobTitle_;
                return true;
            case UserSid:
                value = userSid_;
                return true;
            case UserName:
                value = userName_;
                return true;
            default:
                return false;
        }
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (id != SidNameUse) {
            return false;
        }
        value = sidNameUse_;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_UnsignedInteger>& value) override {
        if (id != FileCount) {
            return false;
        }
        value = fileCount_;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Path>& value) override {
        if (id != RemoteName && id != LocalName) {
            return false;
        }
        value = id == RemoteName ? remoteName_ : localName_;
        return true;
    }
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        std::uint64_t kind = 0;
        if (id != SidNameUse || !parseSidNameUse(text, kind)) {
            return false;
        }
        value = static_cast<std::int64_t>(kind);
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class BitsJobAddFileVisitor : public ConstVisitor {
        public:
            explicit BitsJobAddFileVisitor(BitsJobAddFileProvider& provider)
                : provider_(provider) {}
            bool visitBitsJobAddFileEvent(const BitsJobAddFileEvent* event) override {
                provider_.jobTitle_ = utils::toLower(event->jobTitle);
                provider_.userSid_ = utils::toLower(event->jobOwner.sid);
                provider_.userName_ = utils::toLower(event->jobOwner.userName);
                // Held unsigned by the event, numbered as a signed account kind by rules.
                provider_.sidNameUse_ = static_cast<std::int32_t>(event->jobOwner.sidNameUse);
                provider_.fileCount_ = event->fileCount;
                provider_.localName_ = event->localPath;
                provider_.remoteName_ = event->remotePath;
                return true;
            }

        private:
            BitsJobAddFileProvider& provider_;
        };
        BitsJobAddFileVisitor visitor(*this);
        return bindToEvent(context, bound_, visitor);
    }
    // The values stay until the next event replaces them; nothing is read unbound.
    void resetContextImpl() override { bound_ = false; }

private:
    bool bound_ = false;
    std::wstring jobTitle_;
    std::wstring userSid_;
    std::wstring userName_;
    std::int32_t sidNameUse_ = 0;
    std::uint64_t fileCount_ = 0;
    Path localName_;
    Path remoteName_;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createBitsJobAddFileProvider() {
    return std::make_unique<BitsJobAddFileProvider>();
}

}  // namespace rules
