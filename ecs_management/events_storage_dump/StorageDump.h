#pragma once
// A store's content as JSON, for support: {"entries": [{"key": ..., "value": ...}, ...]} in
// key order, each record's value as its message's text form, or as upper-case hexadecimal
// when it is not a valid record. Apart from the stores so that their users do not link the
// record schemas.
//
// A dump never takes a store away from its agent: a folder that is missing, or that cannot
// be opened (a running agent holds it, or it is beyond repair), is refused with
// utils::levelDb::Error before anything is written, and is never moved aside or created.

#include <functional>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

class IReporting;
class ISerializer;

namespace events_storage {

void dumpStorage(IReporting* reporting, const boost::filesystem::path& folder,
                 ISerializer* serializer, const std::function<bool(std::string_view)>& isPlainKey,
                 const std::function<std::string(std::string_view)>& valueToText);

// baseFolder/"ecs", values read as IncidentIndicatorLog.
void dumpEcsIndicatorsStorage(IReporting* reporting, const boost::filesystem::path& baseFolder,
                              ISerializer* serializer);
// baseFolder/"ecs_telemetry", values read as TelemetryEventLog.
void dumpEcsTelemetryStorage(IReporting* reporting, const boost::filesystem::path& baseFolder,
                             ISerializer* serializer);
// baseFolder/"rmd", values read as GetRemediationActionsResponse.RemediationAction.
void dumpRuleActionsStorage(IReporting* reporting, const boost::filesystem::path& baseFolder,
                            ISerializer* serializer);

}  // namespace events_storage
