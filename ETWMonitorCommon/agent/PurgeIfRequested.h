#pragma once
// One-shot maintenance asked for by a boolean setting: when the setting at `path` is true, the
// action runs and the setting is switched off again in the policy file, which is written at
// once, so the action does not run again at the next start. Without a policy unit the action
// still runs and nothing is written. An empty action throws std::bad_function_call; whatever
// the action throws passes, and the setting then stays on.

#include <functional>
#include <string>

class ConfigurationManager;

void purgeIfRequested(ConfigurationManager& configuration, const std::wstring& path,
                      const std::function<void()>& action);
