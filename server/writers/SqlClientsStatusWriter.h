#pragma once
// Per-day event counts and the status of client computers, kept in memory and stored later.
//
// SqlDailyEventsWriter sums, per UTC day, the events an owner received (totalCount) and those
// it kept (keptCount); it stores them with UPDATE_DAILY_EVENTS, which adds them to the stored
// day. It has no lock: the event writer's worker owns one for its computer. The sync form adds a
// mutex for the clients status writer, which keeps the server-wide totals (owner 0).
//
// SqlClientsStatusWriter buffers one status row per client and, on `complete`, stores the
// daily counts and the status rows in one transaction: the counts with UPDATE_DAILY_EVENTS, the
// rows bulk-loaded into the temporary table "clients_status_tmp" and merged into `clients` by
// UPDATE_CLIENTS_STATUS. An attempt that fails rolls back and is retried with the same rows; a
// COMMIT left unanswered is looked up rather than run again. A store that gives up puts its
// rows back, merged with what arrived meanwhile (the later event time, summed counts, the newer
// of every other value), so nothing is lost and nothing is counted twice. The destructor stores
// nothing.
//
// What the status values mean (they come from the client's status reports; no component of
// the agent sets them but the last event time):
//   stampFirstTimeNow   the client connected now               clients.lastConnectionTime
//   stampSecondTimeNow  the client reported its status now     clients.lastStatusTime
//   setLastEventTime    the latest stored event of the client  clients.lastEventTime
//   setCounter          batches waiting in its offline folder  clients.pendingBatches
//   setTriple           versions of the rules, exclusions and  clients.rulesVersion,
//                       detection modules it holds; 0 is       exclusionsVersion,
//                       "not reported" and keeps the stored    modulesVersion
// A value not given keeps the stored one.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "server/writers/ISqlDelayedWriter.h"

class ConfigurationManager;
class IReporting;
class ISqlStatementsHandler;
class SqlBulkSerializer;

namespace dbc {
class Connection;
class IConnectionManager;
}  // namespace dbc

class SqlDailyEventsWriter {
public:
    struct Counts {
        std::int64_t keptCount = 0;
        std::int64_t totalCount = 0;
        friend bool operator==(const Counts&, const Counts&) = default;
    };
    // Keyed by the start of the UTC day.
    using DayMap = std::map<utils::TimePoint, Counts>;

    explicit SqlDailyEventsWriter(int ownerId) : ownerId_(ownerId) {}

    void addDailyEvents(utils::TimePoint time, std::int64_t keptCount, std::int64_t totalCount);
    // Adds every day of `days` to the stored days of this owner, one execution per day (the
    // statement is prepared even for no day). SQL errors propagate.
    void saveDailyEvents(const DayMap& days, dbc::Connection* connection,
                         const ISqlStatementsHandler* statements) const;
    // Stores the held days, then hands them over and holds none. After an error nothing is
    // handed over and the days stay held.
    DayMap saveAndTakeDailyEvents(dbc::Connection* connection,
                                  const ISqlStatementsHandler* statements);

    const DayMap& dailyEvents() const { return days_; }
    int ownerId() const { return ownerId_; }

    // Adds the counts of `from` to those of `into`, day by day.
    static void mergeDays(DayMap& into, const DayMap& from);

protected:
    int ownerId_;
    DayMap days_;
};

class SqlDailyEventsSyncWriter : protected SqlDailyEventsWriter {
public:
    using SqlDailyEventsWriter::SqlDailyEventsWriter;

    void addDailyEvents(utils::TimePoint time, std::int64_t keptCount, std::int64_t totalCount);

protected:
    DayMap takeDailyEvents();
    void restoreDailyEvents(const DayMap& days);

private:
    std::mutex dailyMutex_;
};

class ISqlClientsStatusWriter : public ISqlDelayedWriter {
public:
    virtual void addDailyEvents(utils::TimePoint time, std::int64_t keptCount,
                                std::int64_t totalCount) = 0;
    virtual void stampFirstTimeNow(std::int32_t clientId) = 0;
    virtual void stampSecondTimeNow(std::int32_t clientId) = 0;
    // Keeps the later of the held and the given time.
    virtual void setLastEventTime(std::int32_t clientId, utils::TimePoint time) = 0;
    virtual void setCounter(std::int32_t clientId, std::int64_t value) = 0;
    // Each value is kept only when it is not 0.
    virtual void setTriple(std::int32_t clientId, std::int32_t first, std::int32_t second,
                           std::int32_t third) = 0;
};

struct ClientStatus {
    std::optional<utils::TimePoint> firstStampTime;
    std::optional<utils::TimePoint> lastEventTime;
    std::optional<utils::TimePoint> secondStampTime;
    std::optional<std::int32_t> first;
    std::optional<std::int32_t> second;
    std::optional<std::int32_t> third;
    std::optional<std::int64_t> counter;

    // Fills from `older` what this one lacks; the event time becomes the later of both.
    void mergeOlder(const ClientStatus& older);
};

class SqlClientsStatusWriter final : public ISqlClientsStatusWriter,
                                     private SqlDailyEventsSyncWriter {
public:
    using StatusMap = std::unordered_map<std::int32_t, ClientStatus>;

    // `configuration` names the bulk data directory.
    SqlClientsStatusWriter(IReporting* reporting, const ISqlStatementsHandler* statements,
                           dbc::IConnectionManager* connections,
                           const ConfigurationManager* configuration);
    ~SqlClientsStatusWriter() override;

    void complete() override;
    void addDailyEvents(utils::TimePoint time, std::int64_t keptCount,
                        std::int64_t totalCount) override;
    void stampFirstTimeNow(std::int32_t clientId) override;
    void stampSecondTimeNow(std::int32_t clientId) override;
    void setLastEventTime(std::int32_t clientId, utils::TimePoint time) override;
    void setCounter(std::int32_t clientId, std::int64_t value) override;
    void setTriple(std::int32_t clientId, std::int32_t first, std::int32_t second,
                   std::int32_t third) override;

private:
    void store();
    template <typename Change>
    void changeStatus(std::int32_t clientId, Change&& change);
    static bool saveClientsStatusInDb(SqlBulkSerializer* serializer, const StatusMap& statuses);

    IReporting* reporting_;
    const ISqlStatementsHandler* statements_;
    dbc::IConnectionManager* connections_;
    const ConfigurationManager* configuration_;
    std::mutex statusMutex_;
    StatusMap statuses_;
};
