#pragma once
// MySQL server settings that pass every rule of the settings checks, for tests that answer the
// checks' queries themselves.

#include <map>
#include <string>

namespace server_test {

// A buffer pool of 2 GB with a log half its size and a redo log as large.
inline const std::map<std::string, std::string>& goodMySqlSettings() {
    static const std::map<std::string, std::string> values{
        {"innodb_flush_log_at_trx_commit", "2"},
        {"innodb_buffer_pool_size", "2000000000"},
        {"open_files_limit", "30000"},
        {"thread_stack", "262144"},
        {"event_scheduler", "ON"},
        {"local_infile", "ON"},
        {"general_log", "OFF"},
        {"slow_query_log", "OFF"},
        {"log_bin", "OFF"},
        {"wait_timeout", "900"},
        {"max_connections", "300"},
        {"innodb_log_file_size", "1000000000"},
        {"innodb_redo_log_capacity", "2000000000"},
    };
    return values;
}

}  // namespace server_test
