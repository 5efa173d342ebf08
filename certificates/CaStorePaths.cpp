#include "certificates/CaStorePaths.h"

#include <boost/filesystem/operations.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"

std::optional<boost::filesystem::path> getCaStorePath(const ConfigurationManager& config,
                                                      const wchar_t* key,
                                                      const wchar_t* defaultValue, bool create) {
    const boost::filesystem::path path(config.getPathOrInlineData(key, defaultValue));
    boost::system::error_code error;
    if (boost::filesystem::exists(boost::filesystem::status(path, error))) {
        return path;
    }
    if (create && boost::filesystem::create_directories(path, error) && !error) {
        return path;
    }
    return std::nullopt;
}

std::optional<boost::filesystem::path> getAgentCaStorePath(const ConfigurationManager& config,
                                                           bool create) {
    return getCaStorePath(config, L"Agent.CaStorePath", L"certs", create);
}

std::optional<boost::filesystem::path> getServerCaStorePath(const ConfigurationManager& config,
                                                            bool create) {
    return getCaStorePath(config, L"Server.CertsCaStorePath", L"certs/ca", create);
}
