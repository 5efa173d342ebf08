#pragma once
// One crash-report form on its way: the fields become the cloud form's parts, go to the
// service through a legacy transport with the services proxy read afresh for each request,
// and the service's text reply is parsed. Any failure (the transport's, a status other than
// 200, a reply without a code or with one above 6) is none.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/telemetry/crash/CrashDumpUpload.h"

class ConfigurationManager;
class ILegacyTransport;

namespace crash {

struct CrashReportTarget {
    std::string host;
    std::uint16_t port = 0;
};

// `configuration` null: no proxy.
std::optional<CrashReportReply> sendCrashReportForm(ILegacyTransport& transport,
                                                    const CrashReportTarget& target,
                                                    const ConfigurationManager* configuration,
                                                    const std::vector<CrashReportField>& form);

// A form sender over the transport; `held` lives as long as the sender (the credentials
// store behind the proxy password, for one).
QuillonDumpUploader::FormSender makeCrashReportSender(std::shared_ptr<ILegacyTransport> transport,
                                                      CrashReportTarget target,
                                                      const ConfigurationManager* configuration,
                                                      std::shared_ptr<void> held = nullptr);

}  // namespace crash
