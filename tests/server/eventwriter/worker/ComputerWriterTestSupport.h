#pragma once
// The whole server event writer of one computer (server/tools/ComputerEventWriter.h) on a test's
// MariaDB, as the suites that store batches through it and read them back open it: the
// project's statements file, the writer's work files in a folder of the test's, and the
// process-wide id counters started afresh for the database.

#include <filesystem>
#include <memory>
#include <string>

#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/tools/ComputerEventWriter.h"
#include "support/MariaDbServer.h"
#include "support/TestPaths.h"

class IReporting;

namespace writer_worker_test {

inline std::unique_ptr<server_tools::ComputerEventWriter> openComputerWriter(
    const test_support::MariaDbServer& server, const std::string& database,
    const std::filesystem::path& workFolder, IReporting* reporting) {
    sql_writer_ids::clearIdCounters();
    server_tools::ComputerEventWriterOptions options;
    options.reporting = reporting;
    options.socket = server.socket().string();
    options.database = database;
    options.workFolder = workFolder;
    options.statementsFolder = test_support::sourcePath("server/sql");
    return std::make_unique<server_tools::ComputerEventWriter>(options);
}

}  // namespace writer_worker_test
