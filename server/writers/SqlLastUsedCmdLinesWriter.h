#pragma once
// The date each stored command line was last used, kept in memory and stored in one go: the
// latest time per command-line id, bulk-loaded into the temporary table
// "last_used_cmdlines_temp" and merged into `processes_command_lines` by
// UPDATE_LAST_USED_CMDLINES, which only ever moves a date later.
//
// It never has a periodic task: the server event writer completes it at every flush, and
// `addLastUsed` stores at once on the caller's thread when a new id brings the map to
// `maxEntries` (0 as 1; a negative value never). What a store could not write is put back,
// merged with what arrived meanwhile (the later time per id), for the next one. The destructor
// stores nothing.

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "server/writers/ISqlDelayedWriter.h"

class ConfigurationManager;
class IReporting;
class ISqlStatementsHandler;

namespace dbc {
class IConnectionManager;
}

class ISqlLastUsedCmdLinesWriter : public ISqlDelayedWriter {
public:
    virtual void addLastUsed(std::int64_t cmdLineId, utils::TimePoint time) = 0;
};

class SqlLastUsedCmdLinesWriter final : public ISqlLastUsedCmdLinesWriter {
public:
    using LastUsedMap = std::unordered_map<std::int64_t, utils::TimePoint>;

    SqlLastUsedCmdLinesWriter(IReporting* reporting, const ISqlStatementsHandler* statements,
                              dbc::IConnectionManager* connections,
                              const ConfigurationManager* configuration, std::int32_t maxEntries);
    ~SqlLastUsedCmdLinesWriter() override;

    void complete() override;
    void addLastUsed(std::int64_t cmdLineId, utils::TimePoint time) override;

private:
    void saveInDb(const LastUsedMap& entries);
    void restore(const LastUsedMap& entries);

    IReporting* reporting_;
    const ISqlStatementsHandler* statements_;
    dbc::IConnectionManager* connections_;
    const ConfigurationManager* configuration_;
    std::int32_t maxEntries_;
    std::mutex mutex_;
    LastUsedMap entries_;
};
