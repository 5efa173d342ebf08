#pragma once
// What every provider's SQL translator shares: the interface, the JOIN clauses that reach
// an event's process, its parent, its target process and its additional module, and the
// reader of account-type names.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/conditions/SqlTranslation.h"
#include "rules/engine/OperationType.h"

namespace rules {

class IRulesPropertiesProvidersSQLTranslator {
public:
    using ConditionCallback = std::function<std::string(SQLPropertyAccessStatement)>;

    explicit IRulesPropertiesProvidersSQLTranslator(const ISqlTranslationContext* context)
        : context_(context) {}
    virtual ~IRulesPropertiesProvidersSQLTranslator() = default;

    // The JOINs the property needs in a query for rules of that operation.
    virtual std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t propertyId,
                                                                     EOperationType operation);
    // Builds how the property is read and returns what the callback makes of it.
    virtual std::string getPropertyConditionStatement(std::uint32_t propertyId,
                                                      const ConditionCallback& callback,
                                                      EOperationType operation);

protected:
    const ISqlTranslationContext* context() const { return context_; }

private:
    const ISqlTranslationContext* context_;
};

// `text` with the context's statement macros expanded, then every "{}" and "{0}" replaced by
// `prefix`. Expanding first keeps the braces a macro is written with from being read as
// placeholders, and nothing of the expansion is ever read as a format.
std::string expandWithPrefix(const ISqlTranslationContext& context, std::string_view text,
                             std::string_view prefix);

// `table` AS event_processes, joined on the event's client and process.
JoinStatement makeProcessJoinStatement(std::string table, JoinType kind);
const JoinStatement& parentProcessJoin();
const JoinStatement& eventTargetProcessJoin();
const JoinStatement& additionalModuleJoin();

// The module an operation condition is about: the module the operation loads, drops or
// unloads (the event's additional module), the image of its target process (an injection,
// a WMI execution), or else the image of the acting process. `aliasPrefix` names the tables
// joined for it, `join` brings its row source into the query, `moduleColumn` and
// `groupColumn` are the SQL of its module id and of the computer group of its row.
struct OperationModuleSource {
    std::string aliasPrefix;
    JoinStatement join;
    std::string moduleColumn;
    std::string groupColumn;
};
OperationModuleSource operationModuleSource(EOperationType operation);

// The account type a name stands for (SID_NAME_USE numbering); case folded through the
// current locale. False leaves `value` unchanged.
bool parseSidNameUse(std::wstring_view text, std::uint64_t& value);

}  // namespace rules
