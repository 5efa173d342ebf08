#include "ETWMonitorCommon/control/DbMigrationListener.h"

#include "ETWMonitorCommon/Utility/IReporting.h"

void DbMigrationListener::Listener::onConfigurationChanged() {
    if (manager_ != nullptr) {
        migrating_.exchange(manager_->getBool(L"Database.Migration", false));
    }
}

DbMigrationListener::DbMigrationListener(IReporting* reporting)
    : reporting_(reporting), listener_(std::make_shared<Listener>()) {}

bool DbMigrationListener::isTaskSkippedForMigration(const std::string& taskName) const {
    if (!listener_->migrating()) {
        return false;
    }
    logFormatted(reporting_, ReportingLevelDebug,
                 "Task {} is skipped due to database migration process", taskName);
    return true;
}
