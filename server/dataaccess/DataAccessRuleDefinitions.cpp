// The parts of a rule kept beside its revision rows: its flags word, its texts in the data
// access's language, the definition of a sequence or threshold rule with the threshold's
// distinct-value counts, the rules it refers to, and the move of all rules to a new revision.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>
#include <boost/variant/get.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "rules/engine/ExtendedIncidentRules.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/records/RuleRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RuleIdAndName.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The stored kinds of definition rows.
constexpr std::int32_t kSequenceDefinitionKind = 1;
// Written to the same column as the sequence kind; storeExtendedIncidentRuleDefinitionOn picks
// between the two by the type the definition holds.
constexpr std::int32_t kThresholdDefinitionKind = 2;
// Description kinds 0 to 5 fill a text of the rule.
constexpr std::int32_t kRuleTextKinds = 6;

// The member of the rule that a description row of `kind` fills; null for a kind that has
// none.
std::string* ruleTextOfKind(da::Rule& rule, std::int32_t kind) {
    // These numbers are the kinds stored in the description rows, so they must keep their meaning.
    // Kinds 0 up to kRuleTextKinds - 1 all need a case, because loadRuleDescriptionFromDatabase
    // dereferences the result for each of them without a check.
    switch (kind) {
        case 0:
            return &rule.description;
        case 1:
            return &rule.maliciousCauses;
        case 2:
            return &rule.benignCauses;
        case 3:
            return &rule.recommendedActions;
        case 4:
            return &rule.name;
        case 5:
            return &rule.category;
        default:
            return nullptr;
    }
}

// The definition's time span in whole seconds, truncated toward zero.
long long wholeSecondsOf(std::uint64_t microseconds) {
    // Integer division drops the fraction: 1,999,999 microseconds become 1 second, and anything
    // below 1,000,000 becomes 0.
    return static_cast<long long>(microseconds / 1'000'000U);
}

}  // namespace

// Reads the flags word of one rule. With no row for the id it returns false and leaves *flags as
// the caller had it.
bool DataAccess::getRuleFlags(int ruleId, da::RuleFlags* flags) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement =
            prepareForId(connection, ESqlStatement::GET_RULE_FLAGS, ruleId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        if (resultSetAtEnd(rows)) {
            return false;
        }
        *flags = static_cast<da::RuleFlags>(rows->getUInt(0));
        return true;
    });
}

// Overlays the rule's texts with those stored for its guid in the data access's language. A text
// without a row keeps the value the caller gave, and the result is false when there is no row at
// all.
bool DataAccess::loadRuleDescriptionFromDatabase(da::Rule* rule) {
    // A retried attempt starts from the texts the caller gave, not from a failed attempt's.
    std::array<std::string, kRuleTextKinds> original;
    for (std::int32_t kind = 0; kind < kRuleTextKinds; ++kind) {
        // Copied before the first attempt, since the rows are written straight into the caller's
        // rule; the second function given to retrySqlCall puts these copies back.
        original[static_cast<std::size_t>(kind)] = *ruleTextOfKind(*rule, kind);
    }
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_RULE_DESCRIPTION));
            // The texts are looked up by the rule's guid and not by its id, so the guid must be
            // filled in before the call.
            setUuidParameter(statement, 0, rule->guid, true);
            statement->setInt(1, static_cast<std::int32_t>(language));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            bool found = false;
            while (!resultSetAtEnd(rows)) {
                // Set for any row, even one whose kind fills no text, so true means that rows
                // exist and not that a text changed.
                found = true;
                // A kind outside 0 to 5 gives null here and its row is passed over.
                if (std::string* text = ruleTextOfKind(*rule, rows->getInt(0))) {
                    *text = rows->getString(1);
                }
            }
            return found;
        },
        [&] {
            for (std::int32_t kind = 0; kind < kRuleTextKinds; ++kind) {
                *ruleTextOfKind(*rule, kind) = original[static_cast<std::size_t>(kind)];
            }
        });
}

// Fills the distinct-value limits of a threshold rule from its rows. Dimensions without a row keep
// what the caller passed in, so start from a fresh record if old limits must not remain. A rule
// without rows still returns true.
bool DataAccess::getCardinalityForHvrRule(int ruleId, hvr::threshold::Cardinality* cardinality) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement =
            prepareForId(connection, ESqlStatement::GET_CARDINALITY, ruleId);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        while (!resultSetAtEnd(rows)) {
            const std::uint32_t count = rows->getUInt(1);
            const std::uint32_t dimension = rows->getUInt(0);
            // The check has to come before setLimit, which takes the stored number as its index.
            // With nine dimensions the valid values are 0 to 8; a stored 9 is logged and skipped,
            // and the remaining rows are still read.
            if (dimension >=
                static_cast<std::uint32_t>(hvr::threshold::kCardinalityDimensionCount)) {
                // The record has nine dimensions; a stored row beyond them is not the rule's.
                log()->report(ReportingLevelError,
                              fmt::format("DataAccess: rule {} has a cardinality of {} for the "
                                          "unknown dimension {}; skipped",
                                          ruleId, count, dimension));
                continue;
            }
            cardinality->setLimit(static_cast<int>(dimension), count);
        }
        return true;
    });
}

// Wraps storeExtendedIncidentRuleDefinitionOn in a connection and retries of its own. Code that
// already holds a connection calls the other method directly, so that the definition is written
// together with its other changes.
bool DataAccess::storeExtendedIncidentRuleDefinition(
    int ruleId, const hvr::ExtendedIncidentDefinition& definition) {
    // The first alternative of the variant is neither a sequence nor a threshold. It is turned
    // away here so that no connection is taken for it.
    if (definition.which() == 0) {
        return false;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        return storeExtendedIncidentRuleDefinitionOn(connection, ruleId, definition);
    });
}

// Writes one definition row and, for a threshold rule, one more row per cardinality dimension. It
// neither retries nor catches, so an SQL error reaches the caller, who decides what happens to
// rows already written.
bool DataAccess::storeExtendedIncidentRuleDefinitionOn(
    dbc::Connection* connection, int ruleId, const hvr::ExtendedIncidentDefinition& definition) {
    // Repeated from the wrapper because this method is also called without it; past this point a
    // definition must be a sequence or a threshold.
    if (definition.which() == 0) {
        return false;
    }
    const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
        statementsHandler->getStatement(ESqlStatement::INSERT_HVR_RULE_DEFINITION));
    statement->setInt(0, ruleId);
    // The pointer form of boost::get returns null when the variant holds another type, which makes
    // it the test for a sequence.
    if (const auto* sequence = boost::get<hvr::sequence::SequenceRuleDefinition>(&definition)) {
        statement->setInt(1, kSequenceDefinitionKind);
        statement->setUInt(2, static_cast<std::uint32_t>(sequence->count));
        // The span is held in microseconds but stored in seconds, so a maxSpan of 90,500,000 is
        // stored as 90 and the half second is lost.
        statement->setInt64(3, wholeSecondsOf(sequence->maxSpan));
        statement->executeUpdate();
        return true;
    }
    // The reference form throws boost::bad_get on a mismatch, so a further alternative in the
    // variant would fail here and not be stored as a threshold.
    const auto& threshold = boost::get<hvr::threshold::ThresholdRuleDefinition>(definition);
    statement->setInt(1, kThresholdDefinitionKind);
    statement->setUInt(2, static_cast<std::uint32_t>(threshold.count));
    statement->setInt64(3, wholeSecondsOf(threshold.interval));
    statement->executeUpdate();
    const std::unique_ptr<dbc::PreparedStatement> counts = connection->prepareStatement(
        statementsHandler->getStatement(ESqlStatement::INSERT_CARDINALITY));
    // Every dimension gets a row, whatever its limit. The column order differs from the read side:
    // here the dimension is parameter 1 and the limit parameter 2, while getCardinalityForHvrRule
    // reads them from columns 0 and 1.
    for (int dimension = 0; dimension < hvr::threshold::kCardinalityDimensionCount; ++dimension) {
        counts->setInt(0, ruleId);
        counts->setUInt(1, static_cast<std::uint32_t>(dimension));
        counts->setUInt(2, threshold.cardinality.limit(dimension));
        counts->executeUpdate();
    }
    return true;
}

// Leaves the choice of rules entirely to the statement. The result is true even if no row changed,
// so it cannot tell whether the rule refers to others.
bool DataAccess::enableReferencedRules(int ruleId) {
    return retrySqlCall([&](dbc::Connection* connection) {
        prepareForId(connection, ESqlStatement::ENABLE_REFERENCED_RULES, ruleId)->executeUpdate();
        return true;
    });
}

// Works in two steps: the id is turned into the rule's uuid, and the referencing rules are then
// searched by that uuid. An unknown id returns false with *rules untouched; a known rule that
// nothing refers to returns true with an empty list.
bool DataAccess::getLatestEnabledReferencingRules(int ruleId,
                                                  std::vector<sql_common::RuleIdAndName>* rules) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rule =
            prepareForId(connection, ESqlStatement::GET_RULE_UUID_BY_ID, ruleId)->executeQuery();
        if (resultSetAtEnd(rule)) {
            return false;
        }
        const boost::uuids::uuid guid = getUuidColumn(rule, 0);
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::GET_LATEST_ENABLED_REFERENCING_RULES));
        setUuidParameter(statement, 0, guid, true);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // Collected apart and moved to the caller only after the last row, so an attempt that
        // fails midway leaves no partial list and the next one adds no duplicates. The caller's
        // earlier entries are replaced.
        std::vector<sql_common::RuleIdAndName> referencing;
        while (!resultSetAtEnd(rows)) {
            referencing.push_back({rows->getInt(0), rows->getString(1)});
        }
        *rules = std::move(referencing);
        return true;
    });
}

// Puts all rules on one new revision in a single statement, where updateRevisions does so only for
// the ids it is given.
bool DataAccess::incrementAllRulesRevision() {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::UPDATE_ALL_RULES_REVISION));
        // Drawn within the attempt, so a retry uses a later number and may leave a gap in the
        // sequence.
        statement->setInt(0, da::nextRulesRevision(this));
        statement->executeUpdate();
        return true;
    });
}
