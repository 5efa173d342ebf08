#pragma once
// The configured CA store folders. A relative setting, and the default, are taken relative to
// the folder of the main settings file.

#include <optional>

#include <boost/filesystem/path.hpp>

class ConfigurationManager;

// The folder named by `key` (default `defaultValue`) when something exists there, of whatever
// type; otherwise, with `create`, the folder made with its parents; otherwise none.
std::optional<boost::filesystem::path> getCaStorePath(const ConfigurationManager& config,
                                                      const wchar_t* key,
                                                      const wchar_t* defaultValue, bool create);
// Agent.CaStorePath, default "certs".
std::optional<boost::filesystem::path> getAgentCaStorePath(const ConfigurationManager& config,
                                                           bool create);
// Server.CertsCaStorePath, default "certs/ca".
std::optional<boost::filesystem::path> getServerCaStorePath(const ConfigurationManager& config,
                                                            bool create);
