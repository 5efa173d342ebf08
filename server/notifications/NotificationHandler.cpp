// The notification handler: events to notification rows, with the memory of what is stored
// that decides between inserting and updating, and the resolution of notifications with the
// rule and exclusion changes it implies.

#include "server/notifications/NotificationHandler.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "server/NotificationRecords.h"
#include "server/access/AuditContext.h"
#include "server/sql/Connection.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// A full-database report counts when the one before it came less than this long ago.
constexpr std::chrono::microseconds kFullDatabaseWindow = std::chrono::hours(1);

// The new value is bound twice, once to compare and once to store. With 500 stored, a report of
// 300 leaves 500 and a report of 700 writes 700. The leading comma continues an assignment list
// that updateNotification begins.
constexpr std::string_view kKeepLargerSecondaryId =
    ", secondary_object_id = CASE WHEN secondary_object_id > ? THEN secondary_object_id ELSE ? "
    "END";
// Used where the notification's text is the key of its row, as with a disk path or a setting name.
constexpr std::string_view kMatchAdditionalInfo = "AND additional_info = ?";

// What TypeDefault resolves a notification of each type into, by type.
constexpr std::array<NotificationState, 13> kDefaultStateByType = {
    NotificationState::Accepted,  // automatic exclusion
    NotificationState::Accepted,  // exclusion suggestion
    NotificationState::Resolved,  // connectivity problem
    NotificationState::Resolved,  // purge failed
    NotificationState::Resolved,  // full disk
    NotificationState::Resolved,  // too large estimated database size
    NotificationState::Resolved,  // database setting on
    NotificationState::Accepted,  // automatic event filter
    NotificationState::Resolved,  // full database
    NotificationState::Accepted,  // detections muted
    NotificationState::Accepted,  // rules and exclusions updated
    NotificationState::Accepted,  // security level zero
    NotificationState::Accepted,  // SHA-1 signature algorithm
};

// Values past the table fall back to Resolved, so a type without an entry still gets a final
// state. Index 7 gives Accepted; 13 is already outside the 13 entries. The table must keep the
// order of the enum's values.
NotificationState defaultStateOf(NotificationType type) {
    const auto index = static_cast<std::size_t>(type);
    return index < kDefaultStateByType.size() ? kDefaultStateByType[index]
                                              : NotificationState::Resolved;
}

// Resolutions that enable the rule or exclusion behind a notification, and the one that
// disables it.
bool enables(NotificationState state) {
    // Expired counts as consent: an exclusion suggestion that autoResolveNotifications expires
    // ends up enabled. States in neither group, such as Active, imply no rule or exclusion change.
    return state == NotificationState::Accepted || state == NotificationState::Resolved ||
           state == NotificationState::Expired;
}
bool disables(NotificationState state) {
    return state == NotificationState::Rejected;
}

// One bit per type in activeTypes_: type value 7 gives 1 << 7 = 128. The modulo keeps the shift
// below 32, from where on it would be undefined; values 32 apart would share a bit.
std::uint32_t typeBit(NotificationType type) {
    return 1U << (static_cast<std::uint32_t>(type) % 32U);
}

// Passed for rows without an end time. Of the events below, only onDetectionsMute brings an
// expiration.
const boost::optional<da::SystemTimePoint> kNoExpiration;

// Remembers which conditions already have a row, so an event can choose between insert and update
// without a query first. Events that keep one row per condition claim it under mutex_, release the
// mutex and then go to the database; the resolving methods change rows and rebuild the memory
// through reloadCurrentNotifications. The mutex is not recursive and is not held during database
// calls or callbacks, so a helper that locks it must be called without it.
class NotificationHandlerImpl final : public NotificationHandler {
public:
    NotificationHandlerImpl(IReporting* reporting, da::IDataAccessFactory* factory,
                            NotificationClock clock)
        : reporting_(reporting), dataAccessFactory_(factory), clock_(std::move(clock)) {
        // Tests the member, because the parameter has already been moved from.
        if (!clock_) {
            clock_ = [] {
                // The cast is explicit because system_clock may tick finer than microseconds, and
                // a conversion that loses precision is not implicit.
                return std::chrono::time_point_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now());
            };
        }
        // Starts from the stored rows, so that a condition known before a restart is updated
        // rather than inserted again. The temporary data access lives until the end of this
        // statement, which covers the whole reload.
        reloadCurrentNotifications(dataAccessFactory_->create().get());
    }

    void onSecurityLevelZero() override {}

    void onSha1SignatureAlgorithmUsed(const std::string& /*certificateName*/) override {
        raiseOrTouchNotification(NotificationType::Sha1SignatureAlgorithmUsed);
    }

    void onAutomaticExclusionCreated(std::int32_t objectId, std::int32_t secondaryObjectId,
                                     std::int32_t tertiaryObjectId,
                                     const std::wstring& text) override {
        // Each call is a row of its own, so there is nothing to claim first: the memory is written
        // after the insert succeeded, and a failed insert needs no undo.
        const bool stored = runWithDataAccess([&](da::IDataAccess* access) {
            return access->newNotification(NotificationType::AutomaticExclusionCreated, objectId,
                                           secondaryObjectId, tertiaryObjectId, text,
                                           kNoExpiration);
        });
        if (stored) {
            const std::lock_guard lock(mutex_);
            activeTypes_ |= typeBit(NotificationType::AutomaticExclusionCreated);
            // One object can have several automatic exclusions, hence a multimap entry. Without it
            // getAutomaticExclusionState would answer None for this pair until the next reload.
            automaticExclusions_.emplace(
                objectId, std::make_pair(secondaryObjectId, NotificationState::Active));
        }
    }

    void onEnableExclusionSuggestion(std::int32_t exclusionId,
                                     std::int32_t secondaryObjectId) override {
        constexpr NotificationType type = NotificationType::EnableExclusionSuggestion;
        // One row per exclusion id: the first suggestion for exclusion 12 inserts, a second one
        // for 12 only replaces the secondary id.
        raiseOrUpdate(
            type, [&] { return exclusionSuggestions_.insert(exclusionId).second; },
            [&] { exclusionSuggestions_.erase(exclusionId); },
            [&](da::IDataAccess* access) {
                return access->newNotification(type, exclusionId, secondaryObjectId, 0, L"",
                                               kNoExpiration);
            },
            [&](da::IDataAccess* access) {
                return access->updateNotification(
                    type, ", secondary_object_id = ?", "AND object_id = ?",
                    [&](dbc::PreparedStatement* statement, int index) {
                        // `index` is the position of the first placeholder of the two fragments.
                        // Values are bound in text order, those of the assignment before those of
                        // the condition.
                        statement->setInt64(index, secondaryObjectId);
                        statement->setInt64(index + 1, exclusionId);
                    });
            });
    }

    void onNimbraConnectivityProblem() override {
        raiseOrTouchNotification(NotificationType::NimbraConnectivityProblem);
    }

    void onPurgeFailed(std::int32_t value) override {
        const bool stored = runWithDataAccess([&](da::IDataAccess* access) {
            return access->newNotification(NotificationType::PurgeFailed, value, 0, 0, L"",
                                           kNoExpiration);
        });
        // Purge failures are not merged: each call adds a row, and the bit is set once one is
        // stored.
        if (stored) {
            const std::lock_guard lock(mutex_);
            activeTypes_ |= typeBit(NotificationType::PurgeFailed);
        }
    }

    void onFullDisk(const std::wstring& path, std::uint64_t value) override {
        constexpr NotificationType type = NotificationType::FullDisk;
        raiseOrUpdate(
            type, [&] { return fullDiskPaths_.insert(path).second; },
            [&] { fullDiskPaths_.erase(path); },
            [&](da::IDataAccess* access) {
                // The path goes in as the text and the value as the secondary id, the two columns
                // by which keepLargerValue later finds and compares the row.
                return access->newNotification(type, 0, static_cast<std::int64_t>(value), 0, path,
                                               kNoExpiration);
            },
            [&](da::IDataAccess* access) { return keepLargerValue(access, type, path, value); });
    }

    void onTooLargeEstimatedDbSize(const std::wstring& text, std::uint64_t value) override {
        constexpr NotificationType type = NotificationType::TooLargeEstimatedDbSize;
        // The type's bit is itself the memory of this condition. raiseOrUpdate sets it in the same
        // locked section that asks for it and clears it after a failed insert, so the forget step
        // has nothing to do.
        raiseOrUpdate(
            type, [&] { return (activeTypes_ & typeBit(type)) == 0; }, [] {},
            [&](da::IDataAccess* access) {
                return access->newNotification(type, 0, static_cast<std::int64_t>(value), 0, text,
                                               kNoExpiration);
            },
            [&](da::IDataAccess* access) { return keepLargerValue(access, type, text, value); });
    }

    void onDbSettingOn(const std::wstring& setting) override {
        constexpr NotificationType type = NotificationType::DbSettingOn;
        raiseOrUpdate(
            type, [&] { return enabledDbSettings_.insert(setting).second; },
            [&] { enabledDbSettings_.erase(setting); },
            [&](da::IDataAccess* access) {
                return access->newNotification(type, 0, 0, 0, setting, kNoExpiration);
            },
            [&](da::IDataAccess* access) {
                // The setting's name picks the row; no further column is assigned, as the row
                // carries nothing else that could have changed.
                return access->updateNotification(
                    type, "", kMatchAdditionalInfo,
                    [&](dbc::PreparedStatement* statement, int index) {
                        statement->setWString(index, setting);
                    });
            });
    }

    void onAutomaticFilterCreated(const AutoGeneratedEventFilterData& filter) override {
        runWithDataAccess([&](da::IDataAccess* access) {
            return access->newNotification(NotificationType::AutomaticFilterCreated, filter.ruleId,
                                           0, 0, filter.text, kNoExpiration);
        });
    }

    void onFullDatabase(bool full) override {
        // Read before locking, so that a clock handed in by the creator does not run under the
        // mutex.
        const da::SystemTimePoint now = clock_();
        bool recent = false;
        bool bitWasSet = false;
        {
            const std::lock_guard lock(mutex_);
            if (full) {
                // A default time point means no earlier full report. With reports at 10:00, 10:40
                // and 12:00, the first has no predecessor, the second counts after 40 minutes, and
                // the third does not after 80. A gap of exactly one hour does not count either.
                recent = lastFullDatabaseTime_ != da::SystemTimePoint{} &&
                         now - lastFullDatabaseTime_ < kFullDatabaseWindow;
                // Stored even when this report does not count, since the next one is measured
                // against it. Reports that pass false leave the time alone.
                lastFullDatabaseTime_ = now;
            }
            // Must be read before the bit is set below, or a failed store could not tell an older
            // bit from its own.
            bitWasSet = (activeTypes_ & typeBit(NotificationType::FullDatabase)) != 0;
            // The bit says that an active notification is stored, which only the reports that
            // pass true make sure of. A report that the database is not full raises none.
            if (full && recent) {
                activeTypes_ |= typeBit(NotificationType::FullDatabase);
            }
        }
        // Runs for every report, also with false, so the data access learns of both outcomes.
        const bool stored = runWithDataAccess([&](da::IDataAccess* access) {
            return access->insertUpdateFullDbNotification(full && recent);
        });
        // Only a bit this report may have set is taken back. One that was set earlier stands for a
        // row already stored, which a failed call does not remove.
        if (!stored && !bitWasSet) {
            const std::lock_guard lock(mutex_);
            activeTypes_ &= ~typeBit(NotificationType::FullDatabase);
        }
    }

    void onDetectionsMute(std::int32_t objectId, std::int32_t secondaryObjectId,
                          std::int64_t tertiaryObjectId, const std::wstring& text,
                          da::SystemTimePoint expiration) override {
        constexpr NotificationType type = NotificationType::DetectionsMute;
        // A repeated mute refreshes its row: secondary id, text, description and expiration are
        // replaced by those of the new event.
        raiseOrUpdate(
            type, [&] { return mutedDetections_.insert(tertiaryObjectId).second; },
            [&] { mutedDetections_.erase(tertiaryObjectId); },
            [&](da::IDataAccess* access) {
                return access->newNotification(type, objectId, secondaryObjectId, tertiaryObjectId,
                                               text, boost::make_optional(expiration));
            },
            [&](da::IDataAccess* access) {
                std::int32_t descriptionId = 0;
                // Without its description the row would point at none (id 0).
                if (!access->getNotificationDescriptionId(type, objectId, secondaryObjectId, text,
                                                          &descriptionId) ||
                    descriptionId <= 0) {
                    return false;
                }
                return access->updateNotification(
                    type,
                    ", secondary_object_id = ?, additional_info = ?, description_id = ?, "
                    "expiration = ?",
                    "AND object_id = ? AND tertiary_object_id = ?",
                    [&](dbc::PreparedStatement* statement, int index) {
                        // Six placeholders in text order: four assigned columns at index to index
                        // + 3, then the two ids of the condition. A column added to the
                        // assignments moves the ids back by one.
                        statement->setInt64(index, secondaryObjectId);
                        statement->setWString(index + 1, text);
                        statement->setInt(index + 2, descriptionId);
                        setTimePointParameter(statement, index + 3, expiration, false);
                        statement->setInt64(index + 4, objectId);
                        statement->setInt64(index + 5, tertiaryObjectId);
                    });
            });
    }

    void onRulesExclusionsUpdate(std::uint32_t a, std::uint64_t b, std::uint64_t c) override {
        constexpr NotificationType type = NotificationType::RulesExclusionsUpdate;
        // The three numbers become one text, for example 3, 5 and 2 give "3;5;2". It is both the
        // row's additional info and part of what its description is looked up by.
        const std::wstring text =
            std::to_wstring(a) + L";" + std::to_wstring(b) + L";" + std::to_wstring(c);
        // One row for the type, which shows the latest numbers: while the bit is set, a later
        // update overwrites the text instead of adding a row.
        raiseOrUpdate(
            type, [&] { return (activeTypes_ & typeBit(type)) == 0; }, [] {},
            [&](da::IDataAccess* access) {
                return access->newNotification(type, 0, 0, 0, text, kNoExpiration);
            },
            [&](da::IDataAccess* access) {
                std::int32_t descriptionId = 0;
                // The description depends on the text, so new numbers need a new description id.
                // When the lookup fails, the row keeps its former text and the bit stays set.
                if (!access->getNotificationDescriptionId(type, 0, 0, text, &descriptionId) ||
                    descriptionId <= 0) {
                    return false;
                }
                return access->updateNotification(
                    type, ", additional_info = ?, description_id = ?", "",
                    [&](dbc::PreparedStatement* statement, int index) {
                        statement->setWString(index, text);
                        statement->setInt(index + 1, descriptionId);
                    });
            });
    }

    // Answers from memory alone, with the state noted at the insert or read by the last reload. An
    // unknown pair gives None.
    NotificationState getAutomaticExclusionState(std::int32_t objectId,
                                                 std::int32_t secondaryObjectId) override {
        const std::lock_guard lock(mutex_);
        const auto [first, last] = automaticExclusions_.equal_range(objectId);
        // The key narrows the search to one object; its exclusions are then compared one by one.
        // Should a pair occur twice, the earlier entry answers.
        for (auto entry = first; entry != last; ++entry) {
            if (entry->second.first == secondaryObjectId) {
                return entry->second.second;
            }
        }
        return NotificationState::None;
    }

    // Works on the caller's data access and takes no lock itself. For each known id it applies the
    // implied rule or exclusion change, tells the callback, and afterwards stores the new states
    // group by group.
    bool resolveNotifications(da::IDataAccess* dataAccess, const std::vector<std::int32_t>& ids,
                              NotificationState state, const ResolvedCallback& onResolved,
                              audit_log::IAuditContext* context) override {
        try {
            std::vector<da::NotificationInfo> all;
            dataAccess->getCurrentNotifications(&all);
            // Each stored notification's own state: TypeDefault stands for the default of each
            // one's type, so a batch of several types is stored in several groups.
            std::map<NotificationState, std::vector<std::int32_t>> matchedByState;
            for (const std::int32_t id : ids) {
                // The binary search needs the rows in ascending id order. With rows 3, 7 and 9, id
                // 8 stops at 9 and is skipped as unknown, and id 12 reaches the end.
                const auto found = std::lower_bound(all.begin(), all.end(), id,
                                                    [](const da::NotificationInfo& info,
                                                       std::int32_t key) { return info.id < key; });
                if (found == all.end() || found->id != id) {
                    continue;
                }
                // With TypeDefault, a full disk and an exclusion suggestion in one batch become
                // Resolved and Accepted, which makes two groups below.
                const NotificationState resolution =
                    state == NotificationState::TypeDefault ? defaultStateOf(found->type) : state;
                matchedByState[resolution].push_back(id);
                applyResolution(dataAccess, *found, resolution, context);
                // Called before the new state is stored, so a callback must not expect to read it
                // back from the database. The mutex is free here, so it may query this handler.
                onResolved(found->type, found->objectId, resolution);
            }
            // No id matched a current notification: nothing was changed, which counts as success
            // and spares the reload.
            if (matchedByState.empty()) {
                return true;
            }
            bool ok = true;
            for (const auto& [resolution, matched] : matchedByState) {
                // The call stands before `&& ok` on purpose; the other way round, one failed group
                // would keep the later groups from being stored.
                ok = dataAccess->resolveNotifications(matched, resolution, context) && ok;
            }
            // The memory still has the old states at this point. Without the reload a resolved
            // mute would stay claimed, and its next event would update instead of insert.
            reloadCurrentNotifications(dataAccess);
            return ok;
        } catch (const dbc::SQLException& error) {
            reportSqlException(reporting_, error);
            return false;
        }
    }

    bool resolveObsoleteNotifications() override {
        const bool ok = runWithDataAccess([](da::IDataAccess* access) {
            return access->resolveNotificationsForDeletedExclusions();
        });
        // Reloads even after a failure, so the memory matches whatever the table now has.
        reloadCurrentNotifications(dataAccessFactory_->create().get());
        return ok;
    }

    // Resolves what has expired, then answers whether some type's bit is still set. Failures are
    // logged and do not show in the result.
    bool autoResolveNotifications() override {
        runWithDataAccess([&](da::IDataAccess* access) {
            std::vector<std::int32_t> ids;
            // A failed query and an empty list end alike: there is nothing to resolve, and the
            // reload inside resolveNotifications is spared.
            if (!access->getExpiredActiveNotificationIds(&ids) || ids.empty()) {
                return true;
            }
            audit_log::NullAuditContext context;
            // Expired is passed as a fixed state, so the defaults by type play no part. The
            // callback does nothing, as nobody waits for single results here.
            if (!resolveNotifications(
                    access, ids, NotificationState::Expired,
                    [](NotificationType, std::int64_t, NotificationState) {}, &context)) {
                logFormatted(reporting_, ReportingLevelDebug,
                             "Unable auto-resolve {} expired notifications", ids.size());
            }
            return true;
        });
        // Locked only now, because resolveNotifications takes the mutex itself while reloading;
        // holding it earlier would deadlock.
        const std::lock_guard lock(mutex_);
        return activeTypes_ > 0;
    }

private:
    // Runs `work` on a data access of its own; false when it returned false or met a database
    // error, which is reported here. Other errors leave.
    template <typename Work>
    bool runWithDataAccess(Work&& work) {
        try {
            // Created inside the try, so a database error while opening is reported like one in
            // `work`. The shared pointer keeps the access alive until `work` has returned.
            const std::shared_ptr<da::IDataAccess> access = dataAccessFactory_->create();
            return work(access.get());
        } catch (const dbc::SQLException& error) {
            reportSqlException(reporting_, error);
            return false;
        }
    }

    // The common shape of the events that keep one row per condition. Under the mutex,
    // `claim` notes the condition and answers whether it is new; a new condition sets the
    // type's bit and is inserted, a known one updated. An insert that did not happen is taken
    // back again under the mutex (`forget`, and the bit when this event set it), so that the
    // next event of the kind inserts instead of updating a row that does not exist.
    template <typename Claim, typename Forget, typename Insert, typename Update>
    void raiseOrUpdate(NotificationType type, Claim&& claim, Forget&& forget, Insert&& insert,
                       Update&& update) {
        bool isNew = false;
        bool bitWasSet = false;
        {
            // Claim and bit change in one locked section, so of two threads reporting the same
            // condition exactly one finds it new. The lock ends before the database work, which
            // may be slow.
            const std::lock_guard lock(mutex_);
            isNew = claim();
            bitWasSet = (activeTypes_ & typeBit(type)) != 0;
            if (isNew) {
                activeTypes_ |= typeBit(type);
            }
        }
        if (!isNew) {
            // The result is dropped: a failed update leaves the claim standing, because the row is
            // still taken to exist, and a database error was already reported.
            runWithDataAccess(update);
            return;
        }
        if (!runWithDataAccess(insert)) {
            const std::lock_guard lock(mutex_);
            forget();
            // With one full disk stored and the insert for a second failing, the second path is
            // forgotten but the bit stays, as it still stands for the first.
            if (!bitWasSet) {
                activeTypes_ &= ~typeBit(type);
            }
        }
    }

    // For the notifications that exist once per type.
    void raiseOrTouchNotification(NotificationType type) {
        // No ids or text tell such rows apart, so the bit alone decides. A repeat passes empty
        // fragments and no binder, as there is nothing to assign or match beyond the type.
        raiseOrUpdate(
            type, [&] { return (activeTypes_ & typeBit(type)) == 0; }, [] {},
            [&](da::IDataAccess* access) {
                return access->newNotification(type, 0, 0, 0, L"", kNoExpiration);
            },
            [&](da::IDataAccess* access) { return access->updateNotification(type, "", "", {}); });
    }

    // The row of the condition `key` keeps the larger of its stored and the new value.
    static bool keepLargerValue(da::IDataAccess* access, NotificationType type,
                                const std::wstring& key, std::uint64_t value) {
        return access->updateNotification(
            type, kKeepLargerSecondaryId, kMatchAdditionalInfo,
            [&](dbc::PreparedStatement* statement, int index) {
                // Three placeholders: the value for the comparison, the same value for the result,
                // then the key for the condition.
                statement->setInt64(index, static_cast<std::int64_t>(value));
                statement->setInt64(index + 1, static_cast<std::int64_t>(value));
                statement->setWString(index + 2, key);
            });
    }

    // The rule or exclusion change that resolving `info` into `state` implies.
    void applyResolution(da::IDataAccess* access, const da::NotificationInfo& info,
                         NotificationState state, audit_log::IAuditContext* context) {
        // Rows carry wider ids than the rule and exclusion calls accept. What an id means depends
        // on the type: the object is the rule for a filter or automatic exclusion, but the
        // exclusion itself for a suggestion.
        const auto objectId = static_cast<std::int32_t>(info.objectId);
        const auto secondaryObjectId = static_cast<std::int32_t>(info.secondaryObjectId);
        // Types not named here have no rule or exclusion behind them; for those, resolving changes
        // just the notification's state.
        switch (info.type) {
            case NotificationType::AutomaticFilterCreated:
                if (enables(state) || disables(state)) {
                    access->markRuleWithEnabled(objectId, enables(state), context);
                } else {
                    logFormatted(reporting_, ReportingLevelDebug,
                                 "Unexpected resolution \"{}\" automatic event filter ({}) "
                                 "notification",
                                 static_cast<std::int32_t>(state), objectId);
                }
                break;
            case NotificationType::EnableExclusionSuggestion:
                if (enables(state) || disables(state)) {
                    access->markExclusionsWithEnabled({objectId}, enables(state), context);
                }
                break;
            case NotificationType::AutomaticExclusionCreated:
                if (enables(state)) {
                    // Accepting ties the exclusion to its rule, rejecting removes it from that
                    // rule. Neither uses an enabled flag, unlike the two cases above.
                    access->updateExclusionsIdsForRules({objectId}, {secondaryObjectId}, context);
                } else if (disables(state)) {
                    access->deleteExclusionFromRule(objectId, secondaryObjectId, context);
                }
                break;
            default:
                break;
        }
    }

    // Replaces the whole memory with what the table says. The caller must not hold mutex_.
    void reloadCurrentNotifications(da::IDataAccess* access) {
        std::vector<da::NotificationInfo> rows;
        // Read before locking, so events and state queries do not wait for the database. The
        // rebuild then happens under one lock, so nobody sees it half filled.
        access->getCurrentNotifications(&rows);
        const std::lock_guard lock(mutex_);
        automaticExclusions_.clear();
        exclusionSuggestions_.clear();
        fullDiskPaths_.clear();
        enabledDbSettings_.clear();
        mutedDetections_.clear();
        activeTypes_ = 0;
        // The one-hour window starts anew: the first full report after a reload has no predecessor
        // and does not count.
        lastFullDatabaseTime_ = da::SystemTimePoint{};
        for (const da::NotificationInfo& row : rows) {
            const bool active = row.state == NotificationState::Active;
            if (active) {
                activeTypes_ |= typeBit(row.type);
            }
            switch (row.type) {
                case NotificationType::AutomaticExclusionCreated:
                    // Kept whatever the state, because getAutomaticExclusionState also answers for
                    // resolved exclusions.
                    automaticExclusions_.emplace(
                        static_cast<std::int32_t>(row.objectId),
                        std::make_pair(static_cast<std::int32_t>(row.secondaryObjectId),
                                       row.state));
                    break;
                case NotificationType::EnableExclusionSuggestion:
                    exclusionSuggestions_.insert(static_cast<std::int32_t>(row.objectId));
                    break;
                case NotificationType::FullDisk:
                    fullDiskPaths_.insert(row.additionalInfo);
                    break;
                case NotificationType::DbSettingOn:
                    enabledDbSettings_.insert(row.additionalInfo);
                    break;
                case NotificationType::DetectionsMute:
                    // A mute that is no longer active is not remembered, so muting the same
                    // detection again inserts a fresh row.
                    if (active) {
                        mutedDetections_.insert(row.tertiaryObjectId);
                    }
                    break;
                default:
                    break;
            }
        }
    }

    // Neither pointer is owned; both must outlive the handler.
    IReporting* reporting_;
    da::IDataAccessFactory* dataAccessFactory_;
    NotificationClock clock_;

    // Guards the members below it. Those above are not changed after construction and are read
    // without it.
    std::mutex mutex_;
    // Object id to secondary id and state, one entry per automatic exclusion.
    std::multimap<std::int32_t, std::pair<std::int32_t, NotificationState>> automaticExclusions_;
    std::set<std::int32_t> exclusionSuggestions_;
    std::set<std::wstring> fullDiskPaths_;
    std::set<std::wstring> enabledDbSettings_;
    std::set<std::int64_t> mutedDetections_;
    // One bit per type, see typeBit; a reload sets it for types with an active row.
    std::uint32_t activeTypes_ = 0;
    // Time of the last report that the database was full; the default value means none since the
    // last reload.
    da::SystemTimePoint lastFullDatabaseTime_{};
};

}  // namespace

// Construction already reads the database through `factory`, so it must be usable now. A database
// error in that first load is not caught here and reaches the caller.
std::unique_ptr<NotificationHandler> createNotificationHandler(IReporting* reporting,
                                                               da::IDataAccessFactory* factory,
                                                               NotificationClock clock) {
    return std::make_unique<NotificationHandlerImpl>(reporting, factory, std::move(clock));
}
