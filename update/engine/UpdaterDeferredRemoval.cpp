#include "update/engine/UpdaterDeferredRemoval.h"

#include <algorithm>
#include <mutex>

#include "update/engine/UpdaterFiles.h"

namespace {

struct DeferredRemovalList {
    std::mutex mutex;
    std::vector<UpdaterDeferredFile> files;
};

DeferredRemovalList& deferredRemovalList() {
    static DeferredRemovalList list;
    return list;
}

}  // namespace

void UpdaterDeferRemoval(const char* path, const char* tag) {
    if (path == nullptr || path[0] == '\0')
        return;
    DeferredRemovalList& list = deferredRemovalList();
    std::lock_guard lock(list.mutex);
    const bool listed =
        std::any_of(list.files.begin(), list.files.end(),
                    [path](const UpdaterDeferredFile& file) { return file.path == path; });
    if (!listed)
        list.files.push_back({path, tag != nullptr ? tag : ""});
}

bool removeUpdateFile(const char* path) {
    if (DeleteFileChecked(path, 0) == 0)
        return true;
    UpdaterDeferRemoval(path, "raw");
    return false;
}

std::size_t UpdaterRunDeferredRemovals() {
    DeferredRemovalList& list = deferredRemovalList();
    std::lock_guard lock(list.mutex);
    std::erase_if(list.files, [](const UpdaterDeferredFile& file) {
        return DeleteFileChecked(file.path.c_str(), 0) == 0;
    });
    return list.files.size();
}

std::vector<UpdaterDeferredFile> UpdaterDeferredRemovals() {
    DeferredRemovalList& list = deferredRemovalList();
    std::lock_guard lock(list.mutex);
    return list.files;
}
