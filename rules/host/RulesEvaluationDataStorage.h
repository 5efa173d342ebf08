#pragma once
// The rules and exclusions downloaded from the server, kept in two leveldb stores with the
// version of each, so that the rules host rebuilds its engine at every start and after every
// change without asking the server.
//
// Layout: below <base>/cache/rules the key "version" holds the rules version as decimal text
// and the decimal family id of each rule holds that rule as compact JSON (one rule per
// family); below <base>/cache/exclusions the same with exclusion ids. Keys are byte-ordered
// text, so 10 is visited before 9. Bodies are stored in the download's masked base64 form
// and handed to callers decoded.
//
// Each download is written in one batch with its version, so items and version change
// together or not at all. A failed write is retried once after reopening; a second failure
// wipes that store (it then reads as version 0, so the next exchange downloads everything)
// and throws std::runtime_error. A stored item that cannot be read is logged and skipped.
//
// No lock of its own: each store serialises its operations and iterations read a snapshot,
// so any thread may call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "server/ruledata/ChangedRules.h"
#include "server/ruledata/RuleEngineDataChanges.h"

class IReporting;
class ISerializer;

namespace utils::levelDb {
class AbstractDatabase;
}

class RulesEvaluationDataStorage {
public:
    using RuleVisitor = std::function<bool(
        std::int32_t id, std::int32_t familyId, const std::optional<std::uint32_t>& usersActions,
        bool enabled, const std::string& body, const std::optional<DiagnosticTask>& diagnostic)>;
    using ExclusionVisitor =
        std::function<bool(std::int32_t id, bool enabled, const std::string& body,
                           const std::vector<int>& ruleFamilyIds)>;

    // Opens (creating when missing) both stores below `baseFolder`; throws when either
    // cannot be opened. Bodies are stored scrambled with `base64XorKey`, the key the
    // downloader encodes them with (ConfigurationManager::getBase64XorKey).
    RulesEvaluationDataStorage(IReporting* reporting, const boost::filesystem::path& baseFolder,
                               std::string_view base64XorKey = utils::kDefaultBase64XorKey);
    // Takes the two stores ready opened (tests put a failing store in).
    RulesEvaluationDataStorage(IReporting* reporting,
                               std::unique_ptr<utils::levelDb::AbstractDatabase> rules,
                               std::unique_ptr<utils::levelDb::AbstractDatabase> exclusions,
                               std::string_view base64XorKey = utils::kDefaultBase64XorKey);
    virtual ~RulesEvaluationDataStorage();
    RulesEvaluationDataStorage(const RulesEvaluationDataStorage&) = delete;
    RulesEvaluationDataStorage& operator=(const RulesEvaluationDataStorage&) = delete;

    // 0 when the store holds no readable version.
    std::int32_t rulesVersion();
    std::int32_t exclusionsVersion();

    void storeRules(const da::ChangedRuleEngineData<da::ChangedRule>& changes);
    void storeExclusions(const da::ChangedRuleEngineData<da::ChangedExclusion>& changes);

    // Visits every readable stored item in key order; the visitor's result is not looked at.
    void forEachRule(const RuleVisitor& visitor);
    void forEachExclusion(const ExclusionVisitor& visitor);

    void reportActiveRules();
    void reportActiveExclusions();

    // Empties both stores. Throws std::exception subclasses on failure.
    virtual void reset();

private:
    IReporting* reporting_;
    std::unique_ptr<utils::levelDb::AbstractDatabase> rulesDatabase_;
    std::unique_ptr<utils::levelDb::AbstractDatabase> exclusionsDatabase_;
    std::string base64XorKey_;
};

// Diagnostic dumps of one store as {"version": n, "entries": [...]} with plain XML bodies.
// They open the store themselves, so they must not run while a storage holds it open.
void serializeRulesDatabase(IReporting* reporting, const boost::filesystem::path& baseFolder,
                            ISerializer* serializer,
                            std::string_view base64XorKey = utils::kDefaultBase64XorKey);
void serializeExclusionsDatabase(IReporting* reporting, const boost::filesystem::path& baseFolder,
                                 ISerializer* serializer,
                                 std::string_view base64XorKey = utils::kDefaultBase64XorKey);
