#pragma once
// One agent computer's server event writer over a MariaDB database, put together the way the
// server puts it together: a data access per operation over one connection pool, the computer
// registered through the database groups manager, the delayed writers every writer shares,
// and a configuration that stores every event kind (no kind filtered out, processes without
// events and redundant events kept, every registry value stored).
//
// The system has no implementation yet of four collaborators the writer takes; plain
// stand-ins take their places (`kStandInsNote` says what they do). Used by the replay of a
// stored event log into a throwaway database and by the tests that drive the whole writer.
//
// One thread at a time. The writer's id counters are process-wide: one of these per database
// in a process, or clear them between databases (sql_writer_ids::clearIdCounters).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

class BaseEvent;
class IReporting;
class SqlSyncWriter;
namespace da {
class IDataAccess;
}
namespace dbc {
class IConnectionManager;
}

namespace server_tools {

struct ComputerEventWriterOptions {
    IReporting* reporting = nullptr;  // borrowed; null reports nowhere
    std::string socket;               // the database server's unix socket
    std::string database;             // an existing database holding the project's schema
    std::string user = "root";
    // Created when missing: the settings files and the bulk data files of the flushes.
    std::filesystem::path workFolder;
    // The folder of sql_statements.json.
    std::filesystem::path statementsFolder;
    std::wstring computerName = L"replayed-computer";
};

class ComputerEventWriter {
public:
    static constexpr const char* kStandInsNote =
        "stand-ins: no incidents writer (incident requests counted, not stored), no alarm "
        "flood prevention (every alarm passes), no file and directory token cache (every "
        "token from the database), no alarm reporter (new alarms counted)";

    struct StandInCounts {
        std::uint64_t incidentRequests = 0;
        std::uint64_t alarmsChecked = 0;
        std::uint64_t alarmsReported = 0;
    };

    // Connects, loads the group tree and registers the computer: dbc::SQLException or
    // std::runtime_error when the database cannot be reached or read.
    explicit ComputerEventWriter(const ComputerEventWriterOptions& options);
    ~ComputerEventWriter();
    ComputerEventWriter(const ComputerEventWriter&) = delete;
    ComputerEventWriter& operator=(const ComputerEventWriter&) = delete;

    SqlSyncWriter& writer();
    // The computer's group id in the database.
    int computerId() const;
    // The writer's flush, then every delayed writer completed, so that the batch's counts and
    // statuses are in the database when it returns.
    void flush();
    StandInCounts standInCounts() const;
    // A data access over the writer's connections, as the server's other callers get one.
    std::shared_ptr<da::IDataAccess> dataAccess();
    // The writer's connections.
    dbc::IConnectionManager& connections();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace server_tools
