/*
 * Passes twice over the sources an engine lends to the callback: first to settle the mode of the
 * batch, then to convert each rule under that mode.
 */
#include "rules/sql/RuleSetSqlConversion.h"

#include <algorithm>

#include "rules/engine/IEngine.h"

namespace rules {

RuleSqlConversions convertToSql(IEngine& engine, ISqlTranslationContext& context) {
    RuleSqlConversions result;
    engine.withSqlSources([&](const RuleSqlSources& sources) {
        // all_of is true for an empty range, so the emptiness test is what keeps the flag false
        // without rules.
        result.processOnly =
            !sources.rules.empty() &&
            std::all_of(sources.rules.begin(), sources.rules.end(), [](const RuleSqlEntry& entry) {
                return isProcessOnly(entry.rule, entry.exclusions);
            });
        result.rules.reserve(sources.rules.size());
        for (const RuleSqlEntry& entry : sources.rules) {
            RuleSqlRecord record;
            record.id = entry.id;
            // Given one process-only rule and one with operations, processOnly is false and both
            // are converted as events.
            convertRuleToSql(record.conversion, entry.rule, entry.exclusions, context,
                             sources.reporting, !result.processOnly);
            record.name = entry.name;
            record.severity = entry.severity;
            record.repeatable = entry.repeatable;
            result.rules.push_back(std::move(record));
        }
    });
    return result;
}

}  // namespace rules
