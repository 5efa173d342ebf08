#pragma once
// Readers that fill a ce_policy::AgentPolicy from the policy's "agent" object, in either of
// its two JSON encodings, and a listing of a policy's set members.
//
// - Wrapped (the console's raw policy, under "policy"/"data"/"hv"/"agent"): every scalar is
//   {"ce_value": ...}; an integer's "ce_value" is a number or a decimal string; a list is an
//   object whose "ce_array_order" names its element members, separated by commas.
// - Plain (the configuration engine's merged values): scalars are JSON values, lists arrays.
//
// Both are tolerant: a member that is missing or malformed stays unset (a list that cannot
// be read as a whole stays as it was) and never stops the rest of the document. Flags are
// numbers (zero false); JSON true and false are not flags. A wrapped number that does not
// fit a signed 32-bit integer stays unset rather than wrapping around, so that a port never
// silently changes. No reader lets a JsonParserError out; other exceptions (memory) pass.
// No state: any thread may call them for a policy nobody else uses meanwhile.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "endpoint/policy/AgentPolicy.h"

class JsonValue;

namespace ce_policy {

void readWrappedAgentPolicy(const std::shared_ptr<JsonValue>& agent, AgentPolicy& policy);
void readPlainAgentPolicy(const std::shared_ptr<JsonValue>& agent, AgentPolicy& policy);

// Member readers of the wrapped encoding over `object`'s member `name`. The get forms throw
// JsonParserError ("Integer conversion failed" for a string that is not a decimal number);
// the read forms leave `target` unchanged on a JsonParserError and replace it on success.
std::string getWrappedString(const JsonValue& object, const std::string& name);
std::int64_t getWrappedInteger(const JsonValue& object, const std::string& name);
void readWrappedString(const JsonValue& object, const std::string& name,
                       std::optional<std::string>& target);
void readWrappedFlag(const JsonValue& object, const std::string& name, std::optional<bool>& target);
void readWrappedTextList(const JsonValue& object, const std::string& name,
                         std::optional<TextList>& target);
void readWrappedProxy(const JsonValue& object, const std::string& name,
                      std::optional<ProxyPolicy>& target);

void readPlainString(const JsonValue& object, const std::string& name,
                     std::optional<std::string>& target);
void readPlainFlag(const JsonValue& object, const std::string& name, std::optional<bool>& target);
void readPlainTextList(const JsonValue& object, const std::string& name,
                       std::optional<TextList>& target);
void readPlainProxy(const JsonValue& object, const std::string& name,
                    std::optional<ProxyPolicy>& target);

// The set members as (name, value) pairs in the model's order, each name its parent's name
// and its own joined with "." (the top level's parent is `prefix`). Integers in decimal,
// flags "true"/"false", one pair per list element. `Updater` and the two passwords are
// never listed. An unset policy gives nothing.
std::vector<std::pair<std::string, std::string>> listAgentPolicy(
    const std::optional<AgentPolicy>& policy, const std::string& prefix);

}  // namespace ce_policy
