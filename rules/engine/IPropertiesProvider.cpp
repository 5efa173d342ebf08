/*
 * Supplies a property provider's shared defaults: an SQL translator request is refused with an
 * exception naming the provider, and operation questions are answered from
 * getSupportedOperations().
 */
#include "rules/engine/IPropertiesProvider.h"

#include <algorithm>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"
#include "rules/conditions/SqlTranslation.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {

std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> IPropertiesProvider::createSQLTranslator(
    const ISqlTranslationContext*) const {
    throw UnsupportedRuleSyntax(missingTranslatorMessage());
}

std::string IPropertiesProvider::missingTranslatorMessage() const {
    return utils::wideToUtf8(
        fmt::format(L"Translator for provider {} is not implemented!", getName()));
}

// Says false for a provider with an empty list, although such a provider may stand inside every
// operation; ask providerSupportsOperations() first to tell the two cases apart.
bool IPropertiesProvider::supportsOperation(std::uint8_t operation) const {
    const auto operations = getSupportedOperations();
    return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

std::vector<std::string> IPropertiesProvider::supportedOperationNames() const {
    std::vector<std::string> names;
    // An empty list gives no names, not the names of all operations.
    for (const std::uint8_t operation : getSupportedOperations()) {
        names.push_back(
            utils::wideToUtf8(operationTypeName(static_cast<EOperationType>(operation))));
    }
    return names;
}

}  // namespace rules
