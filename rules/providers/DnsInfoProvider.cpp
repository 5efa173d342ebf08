// The group "DnsInfo": the name a DNS request asked for and what its answers held. Only a
// resolution event binds it. The server can test the requested name only, in rules of the
// operation "DnsRequest".

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/events/NetworkEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {
namespace {

class DnsInfoProvider : public PropertiesProviderCRT<DnsInfoProvider> {
public:
    using IPropertiesProvider::getProperty;
    enum : std::uint32_t {
        DnsQuery = 0,
        DnsQueryLength = 1,
        DnsResponseIpAddressV4 = 2,
        DnsResponseIpAddressV6 = 3,
        DnsResponseString = 4,
        DnsResponsesLength = 5,
        DnsResponseType = 6,
    };
    static constexpr std::array<PropertyRow, 7> kProperties{{
        {DnsQuery, L"DnsQuery", PT_CaseInsensitiveString},
        {DnsQueryLength, L"DnsQueryLength", PT_UnsignedInteger},
        {DnsResponseIpAddressV4, L"DnsResponseIpAddressV4", PT_IpV4AddressesSet},
        {DnsResponseIpAddressV6, L"DnsResponseIpAddressV6", PT_IpV6AddressesSet},
        {DnsResponseString, L"DnsResponseString", PT_StringsSet},
        {DnsResponsesLength, L"DnsResponsesLength", PT_Integer},
        {DnsResponseType, L"DnsResponseType", PT_DnsResponseTypeSet},
    }};
    static constexpr std::wstring_view kGroupName = L"DnsInfo";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<DnsInfoProvider>(*this);
    }
    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        if (id != DnsQuery) {
            return false;
        }
        value = dnsQuery_;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (id != DnsResponsesLength) {
            return false;
        }
        value = responsesLength_;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_UnsignedInteger>& value) override {
        if (id != DnsQueryLength) {
            return false;
        }
        value = dnsQuery_.size();
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_StringsSet>& value) override {
        if (id != DnsResponseString) {
            return false;
        }
        value = PropertyTypeView<PT_StringsSet>(responseStrings_);
        return true;
    }
    // The IPv4 set and the record-type set share one view type, so one override answers
    // both, by id.
    bool getProperty(std::uint32_t id, SetView<std::uint32_t>& value) override {
        if (id == DnsResponseIpAddressV4) {
            value = SetView<std::uint32_t>(responseIpV4_);
            return true;
        }
        if (id == DnsResponseType) {
            value = SetView<std::uint32_t>(responseTypes_);
            return true;
        }
        return false;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_IpV6AddressesSet>& value) override {
        if (id != DnsResponseIpAddressV6) {
            return false;
        }
        value = PropertyTypeView<PT_IpV6AddressesSet>(responseIpV6_);
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetDnsInfoVisitor : public ConstVisitor {
        public:
            explicit GetDnsInfoVisitor(DnsInfoProvider& provider) : provider_(provider) {}
            bool visitDnsResolveEvent(const DnsResolveEvent* event) override {
                provider_.capture(*event);
                return true;
            }

        private:
            DnsInfoProvider& provider_;
        };
        GetDnsInfoVisitor visitor(*this);
        return bindToEvent(context, bound_, visitor);
    }
    void resetContextImpl() override {
        bound_ = false;
        responseStrings_.clear();
        responseIpV4_.clear();
        responseIpV6_.clear();
        responseTypes_.clear();
    }

private:
    // The event holds the query and the answer texts lower-cased already.
    void capture(const DnsResolveEvent& event) {
        dnsQuery_.assign(event.query.data(), event.query.size());
        responsesLength_ = 0;
        if (event.replies.empty()) {
            return;
        }
        responsesLength_ = static_cast<std::int32_t>(formatDnsReplies(event, false).size());
        for (const DnsReply& reply : event.replies) {
            std::visit([this](const auto& value) { add(value); },
                       static_cast<const DnsReply::variant&>(reply));
        }
    }
    void add(const IpV4DnsReply& reply) {
        responseTypes_.insert(1);
        responseIpV4_.insert(static_cast<std::uint32_t>(reply.address.s_addr));
    }
    void add(const IpV6DnsReply& reply) {
        responseTypes_.insert(28);
        responseIpV6_.insert(reply.address);
    }
    void add(const TxtDnsReply& reply) {
        responseTypes_.insert(reply.recordType);
        if (!reply.name.empty()) {
            responseStrings_.insert(reply.name);
        }
    }
    void add(const UnsupportedDnsReply& reply) { responseTypes_.insert(reply.recordType); }

    bool bound_ = false;
    std::wstring dnsQuery_;
    std::set<std::wstring> responseStrings_;
    // Network byte order, as the event holds them.
    std::set<std::uint32_t> responseIpV4_;
    std::set<in6_addr, In6AddrLess> responseIpV6_;
    std::int32_t responsesLength_ = 0;
    std::set<std::uint32_t> responseTypes_;
};

// The server keeps the requested name as the file name of the event's file row; nothing of
// the answers is stored in a form a rule could test.
class DnsInfoProviderSQLTranslator : public DnsInfoProvider,
                                     public IRulesPropertiesProvidersSQLTranslator {
public:
    explicit DnsInfoProviderSQLTranslator(const ISqlTranslationContext* context)
        : IRulesPropertiesProvidersSQLTranslator(context) {}

    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t id,
                                                             EOperationType operation) override {
        if (!translatable(id) || operation != DnsRequest) {
            throw UnsupportedRuleSyntax(
                "DnsInfoProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
                "property");
        }
        return {JoinStatementBuilder("files", LeftJoin)
                    .as(fmt::format("{}_files", kDnsSqlPrefix))
                    .on("fileId", "events.fileId")
                    .build()};
    }

    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType operation) override {
        if (!translatable(id) || operation != DnsRequest) {
            throw UnsupportedRuleSyntax(
                "DnsInfoProviderSQLTranslator::getPropertyConditionStatement unsupported "
                "property");
        }
        if (id == DnsQuery) {
            return toComparison(SQLPropertyAccessStatement(
                SqlLowerCaseStringColumn{fmt::format("{0}_files.fileName", kDnsSqlPrefix), {}},
                context()));
        }
        return toComparison(SQLPropertyAccessStatement(
            SqlNumberColumn{
                expandWithPrefix(*context(), "#STRLEN({0}_files.fileName)", kDnsSqlPrefix)},
            context()));
    }

private:
    // The file row is always the one joined for the event row itself.
    static constexpr std::string_view kDnsSqlPrefix = "event";

    static bool translatable(std::uint32_t id) { return id == DnsQuery || id == DnsQueryLength; }
};

std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> DnsInfoProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    if (context->conditionTarget() == SqlConditionTarget::Process) {
        throw UnsupportedRuleSyntax(
            "DnsInfoProviderSQLTranslator can not provide statements for processes!");
    }
    return std::make_unique<DnsInfoProviderSQLTranslator>(context);
}

}  // namespace

std::unique_ptr<IPropertiesProvider> createDnsInfoProvider() {
    return std::make_unique<DnsInfoProvider>();
}

}  // namespace rules
