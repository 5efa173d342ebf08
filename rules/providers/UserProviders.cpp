// The groups "TargetUser" and "DoneByUser" (the two users of a user-activity event),
// "UserGroupData" (the group of a membership change) and "UserLogonData" (the logon data of
// local and remote logons). Every value is copied at binding; texts are kept lower-cased,
// since the patterns of these case-insensitive properties are.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/variant/get.hpp>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {
namespace {

// The tables every translation of these groups is joined through.
constexpr std::string_view kUserSqlPrefix = "event";

// The join shared by the three translators below. With the prefix "event" the alias is
// "event_user_data", and the column names they build repeat that alias, so a change here has to be
// made there too. Being a left join, it keeps events that have no row in events_user_data.
JoinStatement userDataJoin() {
    return JoinStatementBuilder("events_user_data", LeftJoin)
        .as(fmt::format("{}_user_data", kUserSqlPrefix))
        .on("eventId", "events.eventId")
        .build();
}

// Relies on the order of EOperationType: the user operations must lie together, with UserLogin
// first and UserRemoveFromGroup last. One added outside that range would be refused by the
// translator of the two user groups.
bool isUserOperation(EOperationType operation) {
    return operation >= UserLogin && operation <= UserRemoveFromGroup;
}

// Both account groups have the account type as property 2.
constexpr std::uint32_t kSidNameUseProperty = 2;

// The answer for the account type, shared by the user and the group provider. Another id leaves
// value untouched and returns false, so callers can pass their id on unchecked.
bool sidNameUseValue(std::uint32_t id, std::int32_t held, std::int64_t& value) {
    if (id != kSidNameUseProperty) {
        return false;
    }
    value = held;
    return true;
}

// Turns the name of an account type in a rule into its number. The id is tested before the text is
// parsed, and the number goes through a local because parseSidNameUse fills an unsigned one; value
// changes only on success.
bool sidNameUsePattern(std::uint32_t id, std::wstring_view text, std::int64_t& value) {
    std::uint64_t parsed = 0;
    if (id != kSidNameUseProperty || !parseSidNameUse(text, parsed)) {
        return false;
    }
    value = static_cast<std::int64_t>(parsed);
    return true;
}

// One class serves both user groups, and userRole_ decides which user of the event is copied,
// which name the group has and which column the SQL join uses. Binding fills the fields through a
// visitor, the getters read them, and the translator class below derives from this one to reuse
// its ids and role.
class UserDataProvider : public PropertiesProviderCRT<UserDataProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    // SidNameUse has to stay the highest id, because the translator refuses anything above it.
    enum : std::uint32_t { Sid = 0, UserName = 1, SidNameUse = kSidNameUseProperty };
    static constexpr std::array<PropertyRow, 3> kProperties{{
        {Sid, L"Sid", PT_CaseInsensitiveString},
        {UserName, L"UserName", PT_CaseInsensitiveString},
        {SidNameUse, L"SidNameUse", PT_Integer},
    }};
    static constexpr std::wstring_view kGroupName = L"TargetUser";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    // 0 the user the event is about, 1 the user who acted.
    explicit UserDataProvider(std::int32_t userRole) : userRole_(userRole) {}

    // Copies the role together with whatever is bound. The result is a plain UserDataProvider even
    // when this is called on the translator derived from it.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<UserDataProvider>(*this);
    }
    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;

    // kGroupName can hold just one name for the class, so the role picks the name per object: 0
    // gives "TargetUser", any other value "DoneByUser".
    std::wstring_view getName() const override {
        return userRole_ != 0 ? std::wstring_view(L"DoneByUser") : kGroupName;
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        // The SID is answered even when it is empty, while an empty user name counts as none and
        // gives no answer.
        if (id == Sid) {
            value = sid_;
            return true;
        }
        if (id == UserName && userName_) {
            value = *userName_;
            return true;
        }
        return false;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        return sidNameUseValue(id, sidNameUse_, value);
    }
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        return sidNameUsePattern(id, text, value);
    }

protected:
    // The visitor writes straight into the provider's fields. Its three visit methods end in the
    // same take, which needs only the part the events share through BaseUserActivityEvent.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetUserDataVisitor : public ConstVisitor {
        public:
            explicit GetUserDataVisitor(UserDataProvider& provider) : provider_(provider) {}
            bool visitUserManagementActivityEvent(const UserManagementActivityEvent* e) override {
                return take(*e);
            }
            bool visitUserLogonActivityEvent(const UserLogonActivityEvent* e) override {
                return take(*e);
            }
            bool visitUserInGroupManagementActivityEvent(
                const UserInGroupManagementActivityEvent* e) override {
                return take(*e);
            }

        private:
            bool take(const BaseUserActivityEvent& event) {
                // The same test as in getName and the translator: 0 is the target, everything else
                // the acting user. If the three disagreed, a rule on one user would read the
                // other.
                const UserInfo& user =
                    provider_.userRole_ == 0 ? event.targetUser : event.doneByUser;
                provider_.sid_ = utils::toLower(user.sid);
                // Cleared first because the name is assigned only when there is one. After an
                // event with the user "Admin" the field holds "admin", and an event without a name
                // must not keep it.
                provider_.userName_.reset();
                if (!user.userName.empty()) {
                    provider_.userName_ = utils::toLower(user.userName);
                }
                provider_.sidNameUse_ = static_cast<std::int32_t>(user.sidNameUse);
                return true;
            }
            UserDataProvider& provider_;
        };
        GetUserDataVisitor visitor(*this);
        return bindToEvent(context, bound_, visitor);
    }
    // Returns the fields to their initial values but leaves userRole_ alone: the role says which
    // group this object is and does not come from an event.
    void resetContextImpl() override {
        bound_ = false;
        sid_.clear();
        userName_.reset();
        sidNameUse_ = 0;
    }

    // Protected rather than private because the derived translator reads it to choose its alias
    // and column.
    std::int32_t userRole_;

private:
    bool bound_ = false;
    std::wstring sid_;
    // Empty when the user has no name, so that a rule on UserName gets no answer instead of an
    // empty text.
    std::optional<std::wstring> userName_;
    std::int32_t sidNameUse_ = 0;
};

// Translates conditions on one of the two users into SQL. getPropertyTableJoinStatement has to run
// before getPropertyConditionStatement on the same object, since it sets the alias that the
// condition puts in front of its columns.
class UserDataProviderSQLTranslator : public UserDataProvider,
                                      public IRulesPropertiesProvidersSQLTranslator {
public:
    UserDataProviderSQLTranslator(std::int32_t userRole, const ISqlTranslationContext* context)
        : UserDataProvider(userRole), IRulesPropertiesProvidersSQLTranslator(context) {}

    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t id,
                                                             EOperationType operation) override {
        // Ids are unsigned, so this one comparison admits exactly 0 to 2.
        if (id > SidNameUse || !isUserOperation(operation)) {
            throw UnsupportedRuleSyntax(
                "UserDataProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
                "property");
        }
        const std::string_view role = userRole_ == 0 ? "target_user" : "done_by_user";
        // The role is part of the alias because both users are looked up in process_owners. A
        // query on both then joins that table twice, as "event_target_user_process_owners" and
        // "event_done_by_user_process_owners", without a clash of names.
        ownersAlias_ = fmt::format("{}_{}_process_owners", kUserSqlPrefix, role);
        // The order matters: the second join refers to a column of the first. For role 1 the
        // owner's ownerId is matched with event_user_data.doneByUserId, which exists only once
        // event_user_data is joined.
        return {userDataJoin(),
                JoinStatementBuilder("process_owners", LeftJoin)
                    .as(ownersAlias_)
                    .on("ownerId", fmt::format("{}_user_data.{}", kUserSqlPrefix,
                                               userRole_ == 0 ? "targetUserId" : "doneByUserId"))
                    .build()};
    }

    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType operation) override {
        if (id > SidNameUse || !isUserOperation(operation)) {
            throw UnsupportedRuleSyntax(
                "UserDataProviderSQLTranslator::getPropertyConditionStatement unsupported "
                "property");
        }
        SQLPropertyAccessStatement::Access access;
        // Both texts use the lower-case column type, in line with the lower-cased patterns. The
        // default branch is SidNameUse, the one id the check above leaves.
        switch (id) {
            case Sid:
                access = SqlLowerCaseStringColumn{fmt::format("{}.sid", ownersAlias_), {}};
                break;
            case UserName:
                access = SqlLowerCaseStringColumn{fmt::format("{}.username", ownersAlias_), {}};
                break;
            default:
                access = SqlNumberColumn{fmt::format("{}.sidNameUse", ownersAlias_)};
        }
        // This class supplies the column alone; the callback makes the comparison out of it.
        return toComparison(SQLPropertyAccessStatement(std::move(access), context()));
    }

private:
    std::string ownersAlias_;
};

// Defined down here because make_unique needs the complete translator class, which itself derives
// from UserDataProvider. Conditions on processes are refused at once, before a translator exists.
// The context is dereferenced, so it must not be null.
std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> UserDataProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    if (context->conditionTarget() == SqlConditionTarget::Process) {
        throw UnsupportedRuleSyntax(
            "UserDataProviderSQLTranslator can not provide statements for processes!");
    }
    return std::make_unique<UserDataProviderSQLTranslator>(userRole_, context);
}

// The counterpart of UserDataProvider for the group in a membership change. It binds through its
// own visitor and shares the account-type helpers, but has no role, and it keeps the group name as
// a plain string.
class UserGroupDataProvider : public PropertiesProviderCRT<UserGroupDataProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    // As with the users, the highest id is the upper limit that the translator tests.
    enum : std::uint32_t { Sid = 0, GroupName = 1, SidNameUse = kSidNameUseProperty };
    static constexpr std::array<PropertyRow, 3> kProperties{{
        {Sid, L"Sid", PT_CaseInsensitiveString},
        {GroupName, L"GroupName", PT_CaseInsensitiveString},
        {SidNameUse, L"SidNameUse", PT_Integer},
    }};
    static constexpr std::wstring_view kGroupName = L"UserGroupData";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<UserGroupDataProvider>(*this);
    }
    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        if (id == Sid) {
            value = sid_;
            return true;
        }
        // Unlike a user name, an empty group name is still answered, as an empty text.
        if (id == GroupName) {
            value = groupName_;
            return true;
        }
        return false;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        return sidNameUseValue(id, sidNameUse_, value);
    }
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        return sidNameUsePattern(id, text, value);
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetGroupDataVisitor : public ConstVisitor {
        public:
            explicit GetGroupDataVisitor(UserGroupDataProvider& provider) : provider_(provider) {}
            bool visitUserInGroupManagementActivityEvent(
                const UserInGroupManagementActivityEvent* event) override {
                // These fields belong to the membership event itself, not to the users in its base
                // part. All three are assigned on each visit, so nothing of an earlier group can
                // stay.
                provider_.sid_ = utils::toLower(event->groupSid);
                provider_.groupName_ = utils::toLower(event->groupName);
                provider_.sidNameUse_ = static_cast<std::int32_t>(event->groupSidNameUse);
                return true;
            }

        private:
            UserGroupDataProvider& provider_;
        };
        GetGroupDataVisitor visitor(*this);
        return bindToEvent(context, bound_, visitor);
    }
    void resetContextImpl() override {
        bound_ = false;
        sid_.clear();
        groupName_.clear();
        sidNameUse_ = 0;
    }

private:
    bool bound_ = false;
    std::wstring sid_;
    std::wstring groupName_;
    std::int32_t sidNameUse_ = 0;
};

// Translates conditions on the group into SQL. As in the user translator, the join must be asked
// for first, because it sets groupsAlias_ for the condition.
class UserGroupDataProviderSQLTranslator : public UserGroupDataProvider,
                                           public IRulesPropertiesProvidersSQLTranslator {
public:
    explicit UserGroupDataProviderSQLTranslator(const ISqlTranslationContext* context)
        : IRulesPropertiesProvidersSQLTranslator(context) {}

    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t id,
                                                             EOperationType operation) override {
        if (!translatable(id, operation)) {
            throw UnsupportedRuleSyntax(
                "UserGroupDataProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
                "property");
        }
        // Gives "event_user_groups". No role is needed in the alias, as an event has one group.
        groupsAlias_ = fmt::format("{}_user_groups", kUserSqlPrefix);
        // The user data come first again, since the second join matches groupId with
        // event_user_data.userGroupId.
        return {userDataJoin(),
                JoinStatementBuilder("user_groups", LeftJoin)
                    .as(groupsAlias_)
                    .on("groupId", fmt::format("{}_user_data.userGroupId", kUserSqlPrefix))
                    .build()};
    }

    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType operation) override {
        if (!translatable(id, operation)) {
            throw UnsupportedRuleSyntax(
                "UserGroupDataProviderSQLTranslator::getPropertyConditionStatement unsupported "
                "property");
        }
        SQLPropertyAccessStatement::Access access;
        // The default branch stands for SidNameUse; translatable has already refused higher ids.
        switch (id) {
            case Sid:
                access = SqlLowerCaseStringColumn{fmt::format("{}.sid", groupsAlias_), {}};
                break;
            case GroupName:
                access = SqlLowerCaseStringColumn{fmt::format("{}.name", groupsAlias_), {}};
                break;
            default:
                access = SqlNumberColumn{fmt::format("{}.sidNameUse", groupsAlias_)};
        }
        return toComparison(SQLPropertyAccessStatement(std::move(access), context()));
    }

private:
    // Narrower than isUserOperation: of the user operations, just the two membership changes are
    // accepted. A condition on GroupName in a UserLogin rule therefore throws instead of comparing
    // a group that the event does not have.
    static bool translatable(std::uint32_t id, EOperationType operation) {
        return id <= SidNameUse &&
               (operation == UserAddToGroup || operation == UserRemoveFromGroup);
    }

    std::string groupsAlias_;
};

// Placed after the translator for the same reason as its user counterpart, and with the same
// refusal of process conditions.
std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> UserGroupDataProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    if (context->conditionTarget() == SqlConditionTarget::Process) {
        throw UnsupportedRuleSyntax(
            "UserGroupDataProviderSQLTranslator can not provide statements for processes!");
    }
    return std::make_unique<UserGroupDataProviderSQLTranslator>(context);
}

// The value is 64 bits wide like the integer pattern it is assigned to.
struct LogonTypeName {
    std::wstring_view name;
    std::int64_t value;
};

// No name for 1 and 6: those numbers are not logon types.
constexpr std::array<LogonTypeName, 10> kLogonTypeNames{{
    {L"Unknown", 0},
    {L"Interactive", 2},
    {L"Network", 3},
    {L"Batch", 4},
    {L"Service", 5},
    {L"Unlock", 7},
    {L"NetworkCleartext", 8},
    {L"NewCredentials", 9},
    {L"RemoteInteractive", 10},
    {L"CachedInteractive", 11},
}};

// Holds the logon data of one event. Local and remote logons fill the same fields, but a local one
// leaves the host name and address empty, so the properties of the remote end give no answer. One
// stored endpoint serves Port and both address properties.
class UserLogonDataProvider : public PropertiesProviderCRT<UserLogonDataProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    // ElevatedToken must remain the highest id: translatable uses it as the upper limit for
    // logins.
    enum : std::uint32_t {
        LogonType = 0,
        Hostname = 1,
        Port = 2,
        IpAddressV4 = 3,
        IpAddressV6 = 4,
        AuthenticationPackageName = 5,
        LogonProcessName = 6,
        ElevatedToken = 7,
    };
    static constexpr std::array<PropertyRow, 8> kProperties{{
        {LogonType, L"LogonType", PT_Integer},
        {Hostname, L"Hostname", PT_CaseInsensitiveString},
        {Port, L"Port", PT_Integer},
        {IpAddressV4, L"IpAddressV4", PT_IpAddressV4},
        {IpAddressV6, L"IpAddressV6", PT_IpAddressV6},
        {AuthenticationPackageName, L"AuthenticationPackageName", PT_CaseInsensitiveString},
        {LogonProcessName, L"LogonProcessName", PT_CaseInsensitiveString},
        {ElevatedToken, L"ElevatedToken", PT_Bool},
    }};
    static constexpr std::wstring_view kGroupName = L"UserLogonData";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<UserLogonDataProvider>(*this);
    }
    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        switch (id) {
            // Of the three texts, only the host name can be absent. The other two are answered
            // even when empty.
            case Hostname:
                if (!hostname_) {
                    return false;
                }
                value = *hostname_;
                return true;
            case AuthenticationPackageName:
                value = authenticationPackageName_;
                return true;
            case LogonProcessName:
                value = logonProcessName_;
                return true;
            default:
                return false;
        }
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (id == LogonType) {
            value = logonType_;
            return true;
        }
        // A port is answered only together with a real address. An endpoint whose family is None
        // gives nothing, even if its port field holds a number. The test for address_ has to
        // precede the call through it.
        if (id == Port && address_ && address_->family() != utils::IpAddressFamily::None) {
            value = address_->port;
            return true;
        }
        return false;
    }
    // Network byte order, as the event holds it.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_IpAddressV4>& value) override {
        // The pointer form of boost::get yields null when the variant holds another type, instead
        // of throwing. An IPv6 endpoint thus makes IpAddressV4 return false, and so does having no
        // endpoint.
        const in_addr* address =
            id == IpAddressV4 && address_ ? boost::get<in_addr>(&address_->address) : nullptr;
        if (address == nullptr) {
            return false;
        }
        value = address->s_addr;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_IpAddressV6>& value) override {
        // The mirror of the IPv4 case: of the two address properties, at most one answers for an
        // event.
        const in6_addr* address =
            id == IpAddressV6 && address_ ? boost::get<in6_addr>(&address_->address) : nullptr;
        if (address == nullptr) {
            return false;
        }
        value = *address;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Bool>& value) override {
        if (id != ElevatedToken) {
            return false;
        }
        value = elevatedToken_;
        return true;
    }
    // Whole names in any case; anything else is left to the number parser.
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        if (id != LogonType) {
            return false;
        }
        // The whole text has to match, so the order of the rows does not matter: "network" gives 3
        // and "networkcleartext" gives 8. The text "3" matches no row and returns false.
        for (const LogonTypeName& row : kLogonTypeNames) {
            if (boost::algorithm::iequals(text, row.name)) {
                value = row.value;
                return true;
            }
        }
        return false;
    }

protected:
    // The visitor has a method for each kind of logon. Both copy the common data with take and
    // then settle the host name and address, so that each visit sets every value field.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetUserActionVisitor : public ConstVisitor {
        public:
            explicit GetUserActionVisitor(UserLogonDataProvider& provider) : provider_(provider) {}
            // A local logon has no remote end.
            bool visitUserLogonActivityEvent(const UserLogonActivityEvent* event) override {
                take(*event);
                provider_.hostname_.reset();
                provider_.address_.reset();
                return true;
            }
            bool visitUserRemoteLogonActivityEvent(
                const UserRemoteLogonActivityEvent* event) override {
                // A remote logon event is also a UserLogonActivityEvent, which lets both kinds
                // share take.
                take(*event);
                // Needed because the assignment below is conditional: a remote logon without a
                // host name must not keep an earlier one.
                provider_.hostname_.reset();
                if (event->hostName) {
                    provider_.hostname_ = utils::toLower(*event->hostName);
                }
                provider_.address_ = event->address;
                return true;
            }

        private:
            void take(const UserLogonActivityEvent& event) {
                provider_.logonType_ = static_cast<std::int32_t>(event.logonType);
                provider_.authenticationPackageName_ = utils::toLower(event.authPackageName);
                provider_.logonProcessName_ = utils::toLower(event.logonProcessName);
                provider_.elevatedToken_ = event.elevatedToken;
            }
            UserLogonDataProvider& provider_;
        };
        GetUserActionVisitor visitor(*this);
        return bindToEvent(context, bound_, visitor);
    }
    // Puts every field back to its initial value. Afterwards LogonType answers 0 and ElevatedToken
    // false, while the host name, port and addresses give no answer.
    void resetContextImpl() override {
        bound_ = false;
        logonType_ = 0;
        authenticationPackageName_.clear();
        logonProcessName_.clear();
        elevatedToken_ = false;
        hostname_.reset();
        address_.reset();
    }

private:
    bool bound_ = false;
    std::int32_t logonType_ = 0;
    std::wstring authenticationPackageName_;
    std::wstring logonProcessName_;
    bool elevatedToken_ = false;
    std::optional<std::wstring> hostname_;
    // Kept as the event's whole endpoint, because the kind of address inside decides which address
    // property answers.
    std::optional<IpEndpoint> address_;
};

// The server keeps a remote logon's host name as the event's directory name, its address
// text as the file name and its port as the events row's small value.
class UserLogonDataProviderSQLTranslator : public UserLogonDataProvider,
                                           public IRulesPropertiesProvidersSQLTranslator {
public:
    explicit UserLogonDataProviderSQLTranslator(const ISqlTranslationContext* context)
        : IRulesPropertiesProvidersSQLTranslator(context) {}

    // The table depends on the property, so a condition joins just what it reads. The aliases are
    // written out again in columnOf and have to match there: "event_directories", "event_files"
    // and "event_user_data".
    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t id,
                                                             EOperationType operation) override {
        if (!translatable(id, operation)) {
            throw UnsupportedRuleSyntax(
                "UserLogonDataProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
                "property");
        }
        switch (id) {
            case Hostname:
                return {JoinStatementBuilder("directories", LeftJoin)
                            .as(fmt::format("{}_directories", kUserSqlPrefix))
                            .on("dirId", "events.dirId")
                            .build()};
            case Port:
                // The port lies in the events row itself, so there is nothing to join.
                return {};
            // Both versions read the same address text, so they share a join; columnOf tells them
            // apart.
            case IpAddressV4:
            case IpAddressV6:
                return {JoinStatementBuilder("files", LeftJoin)
                            .as(fmt::format("{}_files", kUserSqlPrefix))
                            .on("fileId", "events.fileId")
                            .build()};
            // Left here are LogonType, the two names of the authentication and logon process, and
            // ElevatedToken, which are columns of the user data.
            default:
                return {userDataJoin()};
        }
    }

    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType operation) override {
        if (!translatable(id, operation)) {
            throw UnsupportedRuleSyntax(
                "UserLogonDataProviderSQLTranslator::getPropertyConditionStatement unsupported "
                "property");
        }
        // No alias is stored between the two methods, unlike in the user and group translators;
        // columnOf builds the full name by itself.
        return toComparison(SQLPropertyAccessStatement(columnOf(id), context()));
    }

private:
    // A login can be tested on every property, a logout on its logon type alone. UserLogout with
    // Port fails both halves, so the callers throw.
    static bool translatable(std::uint32_t id, EOperationType operation) {
        return (operation == UserLogin && id <= ElevatedToken) ||
               (operation == UserLogout && id == LogonType);
    }

    // Maps an id to its column and to the way that column is compared. It makes no check of its
    // own: an id out of range would end up as ElevatedToken, so translatable has to be asked
    // first.
    static SQLPropertyAccessStatement::Access columnOf(std::uint32_t id) {
        switch (id) {
            case LogonType:
                return SqlNumberColumn{fmt::format("{}_user_data.logonType", kUserSqlPrefix)};
            case Hostname:
                return SqlLowerCaseStringColumn{
                    fmt::format("{}_directories.dirName", kUserSqlPrefix), {}};
            case Port:
                return SqlNumberColumn{"events.smallValue"};
            // The same column as for IPv6, event_files.fileName; the access type alone says which
            // kind of address the text is compared as.
            case IpAddressV4:
                return SqlIpV4Column{fmt::format("{}_files.fileName", kUserSqlPrefix)};
            case IpAddressV6:
                return SqlIpV6Column{fmt::format("{}_files.fileName", kUserSqlPrefix)};
            case AuthenticationPackageName:
                return SqlLowerCaseStringColumn{
                    fmt::format("{}_user_data.authPackageName", kUserSqlPrefix), {}};
            case LogonProcessName:
                return SqlLowerCaseStringColumn{
                    fmt::format("{}_user_data.logonProcessName", kUserSqlPrefix), {}};
            // ElevatedToken is a boolean to rules but is read as a number column in SQL.
            default:
                return SqlNumberColumn{fmt::format("{}_user_data.elevatedToken", kUserSqlPrefix)};
        }
    }
};

// Like the other two, it accepts no process conditions and needs the translator class to be
// complete.
std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> UserLogonDataProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    if (context->conditionTarget() == SqlConditionTarget::Process) {
        throw UnsupportedRuleSyntax(
            "UserLogonDataProviderSQLTranslator can not provide statements for processes!");
    }
    return std::make_unique<UserLogonDataProviderSQLTranslator>(context);
}

}  // namespace

// Role 0 makes the provider copy event.targetUser and report the name "TargetUser".
std::unique_ptr<IPropertiesProvider> createTargetUserProvider() {
    return std::make_unique<UserDataProvider>(0);
}

// Role 1 selects event.doneByUser and the name "DoneByUser"; the class is otherwise the same.
std::unique_ptr<IPropertiesProvider> createDoneByUserProvider() {
    return std::make_unique<UserDataProvider>(1);
}

// Starts unbound, with empty texts and account type 0.
std::unique_ptr<IPropertiesProvider> createUserGroupDataProvider() {
    return std::make_unique<UserGroupDataProvider>();
}

// Starts unbound as well, with no host name and no endpoint.
std::unique_ptr<IPropertiesProvider> createUserLogonDataProvider() {
    return std::make_unique<UserLogonDataProvider>();
}

}  // namespace rules
