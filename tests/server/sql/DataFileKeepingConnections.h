#pragma once
// Recording connections that keep the bytes of every data file they are asked to bulk-load, for
// tests that read back what a bulk store wrote: the loader removes its file once the load ends,
// so the bytes are read while it is loaded. With `refuseLoads` set, every load answers that it
// loaded nothing. All connections record into one log.

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "server/sql/IConnectionManager.h"
#include "support/RecordingConnection.h"

namespace bulk_test {

class DataFileKeepingConnections : public dbc::IConnectionManager {
public:
    struct DataFiles {
        std::vector<std::string> loaded;
        bool refuseLoads = false;
    };

    std::shared_ptr<dbc::Connection> getConnection(int) override {
        auto connection = std::make_shared<Connection>();
        connection->log = log;
        connection->dataFiles = dataFiles;
        return connection;
    }
    const std::string& getHost() const override { return host; }

    // The files' bytes in the order they were loaded.
    const std::vector<std::string>& files() const { return dataFiles->loaded; }

    std::string host = "db.example";
    std::shared_ptr<test_support::RecordingConnection::Log> log =
        std::make_shared<test_support::RecordingConnection::Log>();
    std::shared_ptr<DataFiles> dataFiles = std::make_shared<DataFiles>();

private:
    class Connection : public test_support::RecordingConnection {
    public:
        bool bulkLoad(const std::string& table, const std::string& path,
                      const std::string& columns) override {
            std::ifstream input(path, std::ios::binary);
            dataFiles->loaded.emplace_back(std::istreambuf_iterator<char>(input),
                                           std::istreambuf_iterator<char>());
            RecordingConnection::bulkLoad(table, path, columns);
            return !dataFiles->refuseLoads;
        }
        std::shared_ptr<DataFiles> dataFiles;
    };
};

}  // namespace bulk_test
