#pragma once
// Follows Database.Migration for periodic tasks that must not run while the server's database
// is migrated. The owner registers getListener() with the ConfigurationManager (which reads
// the setting at once and again after every sync that changed something) and asks
// isTaskSkippedForMigration at the start of each run.
//
// The flag is atomic: the configuration sync writes it, the task's thread reads it.

#include <atomic>
#include <memory>
#include <string>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"

class IReporting;

class DbMigrationListener {
public:
    class Listener : public ConfigurationManager::Listener {
    public:
        void onConfigurationChanged() override;
        bool migrating() const { return migrating_.load(); }

    private:
        std::atomic<bool> migrating_{false};
    };

    explicit DbMigrationListener(IReporting* reporting);

    std::weak_ptr<Listener> getListener() const { return listener_; }
    // True, with a log line naming the task, while a migration is under way.
    bool isTaskSkippedForMigration(const std::string& taskName) const;

private:
    IReporting* reporting_;
    std::shared_ptr<Listener> listener_;
};
