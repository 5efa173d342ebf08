#include "update/pico/ModVersionFileOrigin.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterVersions.h"

namespace {

constexpr const char* kModVersionFile = "mod.ver";
constexpr const char* kLocalMark = "mod.ver.local";
constexpr std::size_t kDigestLength = 64;

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

// The SHA-256 of the file in hex, none when it cannot be read.
std::optional<std::string> fileDigest(const std::string& path) {
    const std::optional<std::string> text = readWhole(path);
    char digest[kDigestLength + 1] = {};
    if (!text || !Sha256Hex(text->data(), text->size(), digest, sizeof digest))
        return std::nullopt;
    return std::string(digest, kDigestLength);
}

}  // namespace

bool ModVersionFileFromNetwork(const char* updateFilesFolder) {
    const std::string folder = updateFilesFolder;
    const std::optional<std::string> mark = readWhole(folder + kLocalMark);
    if (!mark || mark->size() != kDigestLength)
        return true;
    const std::optional<std::string> digest = fileDigest(folder + kModVersionFile);
    return !digest || *digest != *mark;
}

bool CopyModVersionFile(const char* versionFile, bool fromNetwork, const char* updateFilesFolder) {
    const std::string folder = updateFilesFolder;
    const std::string modVer = folder + kModVersionFile;
    const std::string mark = folder + kLocalMark;
    // Only a copy that did not land reads what was there before.
    const bool wasLocal = !fromNetwork && !ModVersionFileFromNetwork(updateFilesFolder);
    DeleteFileChecked(mark.c_str(), 0);
    const bool copied = CopyFileCreatingFolder(versionFile, modVer.c_str(), true, true);
    if (fromNetwork || (!copied && !wasLocal))
        return copied;
    // A mark that is not written leaves the file counted as from the network.
    if (const std::optional<std::string> digest = fileDigest(modVer))
        WriteBufferToFile(mark.c_str(), digest->data(), digest->size());
    return copied;
}
