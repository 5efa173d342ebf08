// The data-access operations over the database server's own settings.

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "localisation/LocalizedString.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/DbmsSettingsChecks.h"

bool DataAccess::checkDbSettings(int skip) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    if (skip != 0) {
        return true;
    }
    IReporting* const log = reporting != nullptr ? reporting : dummyReporting();
    std::vector<DbmsSettingWarning> warnings;
    if (!verifyDbmsSettings(log, connection.get(), statementsHandler, warnings) ||
        warnings.empty()) {
        return true;
    }
    std::string text =
        "Found improper settings of database, which may cause degradation of database "
        "performance:";
    for (const DbmsSettingWarning& warning : warnings) {
        LocalizedString message;
        addLocalizedMessage(message, warning.messageId);
        fmt::format_to(std::back_inserter(text), "\r\n- {}", message.defaultText());
    }
    logFormatted(log, ReportingLevelError, "{}", text);
    return true;
}
