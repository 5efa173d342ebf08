#pragma once
// The agent's current configuration in the shape of a console policy, for the endpoint
// product's configuration export: the settings the policy application writes (read back
// through the normal lookup, so main settings and environment overrides show too), the
// keychain's credentials and the certificate-authority folder, with the agent's version.
//
// The result is the base64 text of a JSON document written with CR LF line breaks and no
// indentation. It carries the keychain's passwords: it is only ever handed to the root-owned
// endpoint product that asked for it.
//
// No state and no lock of its own: the machine-state manager calls it under its mutex, so
// that no policy is applied while the settings are read.

#include <optional>
#include <string>

class ConfigurationManager;
class CredentialsStore;
class IReporting;
class ISerializer;

namespace ce_policy {

// Without a configuration, "data" is an empty object.
std::string exportConfiguration(IReporting& reporting, const ConfigurationManager* configuration,
                                CredentialsStore& credentials);

// Writes member `name` as the array of the "|"-separated pieces of `value` (empty pieces
// kept); nothing when the value is unset.
void writeListSetting(const std::optional<std::wstring>& value, const char* name,
                      ISerializer& serializer);

}  // namespace ce_policy
