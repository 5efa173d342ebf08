#pragma once
// A flush's new processes while their rows load on a pooled session of their own, beside the
// flush's steps up to the copy of its events, which waits for them
// (SqlWriterWorker::saveNewProcesses, joinNewProcesses). The load's thread uses only the session
// and the data file; the references stay the flush thread's, which holds them at the ids the file
// gave until the load has ended, and then marks them stored or forgets the ids.

#include <future>
#include <memory>
#include <vector>

#include "server/sql/SqlBulkLoader.h"

class NewProcessReference;

struct PendingProcessUpload {
    // In the order of the data file's rows.
    std::vector<std::shared_ptr<NewProcessReference>> processes;
    std::unique_ptr<SqlBulkLoader> loader;
    // The retried load. Declared last, so that an upload destroyed unjoined waits for it before
    // its file goes.
    std::future<void> load;
};
