#pragma once
// The server's writers of the rule-engine change lists that agents download: module safe
// flags (with their targets), module tags and their changes, and the envelopes of all four
// lists {"lastVersion", "changed": [...]}. The rule and exclusion elements and every reader
// are in server/ruledata, where the agent's rules host finds them.
//
// Hashes are upper-case hex, null when absent or all zero; an absent display name is null.

#include "server/ruledata/ChangedRules.h"
#include "server/ruledata/RuleEngineDataChanges.h"

class ISerializer;

namespace da {

// {"sha1", "sha256", "safe"}.
void serializeSafeFlagInfo(ISerializer& serializer, const SafeFlagInfo& info);
// {"sha1", "sha256", "safe", "targets"}.
void serializeSafeFlagInfoWithTargets(ISerializer& serializer, const SafeFlagInfoWithTargets& info);
// {"tag", "removed", "localized"}.
void serializeModuleTagChange(ISerializer& serializer, const ModuleTagChange& change);
// {"sha1", "sha256", "changedTags"}.
void serializeChangedModuleTags(ISerializer& serializer, const ChangedModuleTags& tags);

void serializeChangedRules(ISerializer& serializer, const ChangedRuleEngineData<ChangedRule>& data);
void serializeChangedExclusions(ISerializer& serializer,
                                const ChangedRuleEngineData<ChangedExclusion>& data);
void serializeChangedSafeFlags(ISerializer& serializer,
                               const ChangedRuleEngineData<SafeFlagInfoWithTargets>& data);
void serializeChangedModulesTags(ISerializer& serializer,
                                 const ChangedRuleEngineData<ChangedModuleTags>& data);

}  // namespace da
