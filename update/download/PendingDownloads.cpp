#include "update/download/PendingDownloads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "legacy/ScrambledFile.h"
#include "update/download/ModuleDownloadIterator.h"
#include "update/download/UpdaterDownloadCache.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateStore.h"

namespace {

constexpr const char* kPendingListNames[4] = {"level", "continuous", "reverse", "tempMirrorPCU"};

bool isPending(const _COMPONENT_INFO& entry) {
    return (entry.flags & kComponentMirrored) != 0 &&
           (entry.flags & (kComponentAvailable | kComponentWithdrawn)) == 0;
}

const char* templateFor(std::int32_t category) {
    switch (category) {
        case kCategoryEngine:
            return "tempMirror/qzn%08X.nup";
        case kCategoryDll:
            return "tempMirror/qzn%08X.dll.nup";
        case kCategoryDylib:
            return "tempMirror/qzn%08X.dylib.nup";
        default:
            return "tempMirrorPCU/qzn%08X.nup";
    }
}

const UpdaterMirrorSettings* mirrorOf(const UPDATER_INSTANCE& engine) {
    return engine.settings == nullptr
               ? nullptr
               : static_cast<const UpdaterMirrorSettings*>(engine.settings->mirrorSettings);
}

}  // namespace

void PendingDownloads::Init(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                            CListBase* level, CListBase* continuous, CListBase* reverse,
                            CListBase* componentMirror) {
    engine_ = &engine;
    context_ = &context;
    failed_ = 0;
    lists_ = {level, continuous, reverse, componentMirror};
}

std::uint64_t PendingDownloads::CountBytes() const {
    std::uint64_t total = 0;
    for (const CListBase* list : lists_) {
        if (list == nullptr)
            continue;
        for (const _COMPONENT_INFO& entry : *list) {
            if ((entry.flags & (kComponentWithdrawn | kComponentAvailable)) != 0)
                continue;
            if ((entry.flags & (kComponentToFetch | kComponentMirrored)) != 0 && entry.size > 0)
                total += static_cast<std::uint64_t>(entry.size);
        }
    }
    return total;
}

std::uint32_t PendingDownloads::DownloadAll() {
    for (std::size_t i = 0; i < lists_.size(); ++i) {
        if (lists_[i] == nullptr)
            continue;
        if (const std::uint32_t code = downloadList(*lists_[i], kPendingListNames[i]); code != 0)
            return code;
    }
    return 0;
}

std::uint32_t PendingDownloads::downloadList(CListBase& list, const char* name) {
    const UpdaterMirrorSettings* mirror = mirrorOf(*engine_);
    for (_COMPONENT_INFO& entry : list) {
        if (!isPending(entry))
            continue;
        entry.flags |= kComponentAvailable;
        const std::string pattern =
            EscapeNamePattern(engine_->updateFilesFolder) + templateFor(entry.categoryKind);
        if (!CreateUniqueFile(pattern.c_str(), entry.downloadPath, sizeof entry.downloadPath)) {
            entry.flags |= kComponentDownloadFailed;
            return updater_result::kNoUniqueName;
        }
        char label[128];
        ModuleDownloadIterator::DescriptionKey(entry, name, label, sizeof label);
        CachedTransferRequest request;
        request.url = entry.file;
        request.destination = entry.downloadPath;
        request.settings = engine_->settings;
        request.embeddedDataFile = engine_->previousVersionFilePath;
        request.localRoot = engine_->updateFilesFolder;
        request.key = label;
        request.channel = ChannelNameForModules(engine_->settings);
        request.networkOnly = (entry.flags & kComponentNamedByNetwork) != 0;
        if (const std::uint32_t code = CachedTransfer(*context_, request); code != 0) {
            ++failed_;
            entry.flags |= kComponentDownloadFailed;
            DeleteFileChecked(entry.downloadPath, 0);
            if (code == updater_result::kCredentialsRefused)
                continue;
            if (mirror != nullptr && mirror->callback != nullptr) {
                UpdaterMirrorFailure failure{code};
                mirror->callback(0, &failure, mirror->context);
            }
            return code;
        }
        if (entry.categoryKind == kCategoryComponent) {
            WriteMarker(entry.downloadPath);
            if (mirror != nullptr && mirror->callback != nullptr && (mirror->flags & 1) != 0) {
                UpdaterMirrorDownloaded notice{};
                std::memcpy(notice.displayName, entry.displayName, sizeof notice.displayName);
                mirror->callback(1, &notice, mirror->context);
            }
        }
    }
    return 0;
}

std::string MarkerPath(const char* path) {
    return std::string(path) + ".inf";
}

std::uint32_t WriteMarker(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* fileName = slash == nullptr ? path : slash + 1;
    const unsigned long number = static_cast<unsigned long>(std::rand()) | 1UL;
    char text[1200];
    const int length = std::snprintf(text, sizeof text, "%s=%lX", fileName, number);
    if (length < 0)
        return updater_result::kFileNotFound;
    const std::size_t size = static_cast<std::size_t>(length) < sizeof text
                                 ? static_cast<std::size_t>(length)
                                 : sizeof text - 1;
    ScrambleBuffer(text, size);
    std::ofstream out(MarkerPath(path), std::ios::binary | std::ios::trunc);
    if (!out || !out.write(text, static_cast<std::streamsize>(size)))
        return updater_result::kFileNotFound;
    return 0;
}
