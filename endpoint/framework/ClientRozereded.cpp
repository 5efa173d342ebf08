#include "endpoint/framework/ClientRozereded.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "endpoint/framework/FrameworkEventLog.h"
#include "endpoint/framework/PluginIds.h"
#include "endpoint/framework/SLoopSocket.h"
#include "legacy/OsSocket.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsPollSet.h"

namespace {

constexpr std::uint32_t kNoSocketPath = 51;
constexpr std::uint32_t kConnectOutOfMemory = 2;
constexpr std::uint32_t kConnectOtherFailure = 1;
constexpr std::uint32_t kConnectInProgress = 16;
constexpr std::uint32_t kUnixStreamSocket = 0x103;

// Connects the non-blocking socket, waiting at most `timeoutMs` for a connect in progress.
bool connectWithin(int fd, const char* path, int timeoutMs) {
    OsAddress* address = OsUnixSocketAddress(path);
    if (address == nullptr || OsSocketSetOptionInt(fd, 1, 1) != 0) {
        OsAddressFree(address);
        return false;
    }
    const int connected = OsSocketConnect(fd, address);
    OsAddressFree(address);
    if (connected == 0) {
        return true;
    }
    // A full backlog makes a Unix-domain connect fail with EAGAIN, which the layer reports
    // like a connect in progress although nothing is in progress: it is a failed connect.
    const std::uint64_t pair = OsGetLastErrorPair();
    const bool wouldBlock = static_cast<std::uint32_t>(pair) == 0 && (pair >> 32) == EAGAIN;
    if (OsGetLastError() != kConnectInProgress || wouldBlock) {
        return false;
    }
    OsPollSet* set = OsPollSetCreate();
    if (set == nullptr) {
        fatalOutOfMemory();
    }
    OsPollSetAdd(set, 1, fd);
    const int ready = OsPollSetWait(set, timeoutMs, nullptr);
    OsPollSetFree(set);
    if (ready <= 0 || OsSocketTakeError(fd) != 0) {
        return false;
    }
    // The pending error, now the last error: none means connected.
    return (OsGetLastErrorPair() >> 32) == 0;
}

}  // namespace

ProcessClientRozereded clientRozereded;

// ---- ClientRozerededBase ----

SLoopSocket* ClientRozerededBase::connect(std::uint32_t pluginId, int timeoutMs) const {
    const std::optional<std::string> path = getSocketPath(pluginId);
    if (!path) {
        OsSetLastErrorCode(kNoSocketPath);
        return nullptr;
    }
    const int fd = OsSocketCreate(kUnixStreamSocket);
    if (fd == -1) {
        return nullptr;
    }
    if (!connectWithin(fd, path->c_str(), timeoutMs)) {
        const std::uint64_t reason = OsGetLastErrorPair();
        OsClose(fd);
        OsSetLastErrorPair(reason);
        return nullptr;
    }
    try {
        return new SLoopSocket(fd);
    } catch (const std::bad_alloc&) {
        OsSetLastErrorCode(kConnectOutOfMemory);
    } catch (const std::system_error& error) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(error.code().value()));
    } catch (...) {
        OsSetLastErrorCode(kConnectOtherFailure);
    }
    // The socket never got its owner.
    const std::uint64_t reason = OsGetLastErrorPair();
    OsClose(fd);
    OsSetLastErrorPair(reason);
    return nullptr;
}

// ---- ClientRozereded ----

ClientRozereded::ClientRozereded(ClientRozereded&& other) noexcept {
    swap(other);
}

ClientRozereded& ClientRozereded::operator=(ClientRozereded&& other) noexcept {
    if (this != &other) {
        clear();
        swap(other);
    }
    return *this;
}

void ClientRozereded::swap(ClientRozereded& other) noexcept {
    std::swap(loaded_, other.loaded_);
    socketPaths_.swap(other.socketPaths_);
    pkgid_.swap(other.pkgid_);
}

void ClientRozereded::clear() {
    loaded_ = false;
    socketPaths_.clear();
    pkgid_.reset();
}

PkgidInfo* ClientRozereded::getPkgidInfo(const char* directory) {
    if (!pkgid_) {
        pkgid_ = loadPkgidInfo(directory);
        if (!pkgid_) {
            std::fprintf(stderr, "Installation damaged: Cannot open file %s/%s\n",
                         directory != nullptr ? directory : "", "pkgid");
            return nullptr;
        }
    }
    return pkgid_.get();
}

std::optional<std::string> ClientRozereded::getSocketPath(std::uint32_t pluginId) const {
    if (!loaded_) {
        return std::nullopt;
    }
    const auto found = socketPaths_.find(pluginId);
    if (found == socketPaths_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool ClientRozereded::loadSocketPaths(const char* base, const char* pkgidDirectory, bool lenient) {
    if (loaded_) {
        return false;
    }
    const PkgidInfo* info = getPkgidInfo(pkgidDirectory);
    if (info == nullptr || !info->daemons.is_object()) {
        return false;
    }
    loaded_ = true;
    const std::filesystem::path basePath(base != nullptr ? base : "");
    for (auto daemon = info->daemons.begin(); daemon != info->daemons.end(); ++daemon) {
        const norvjson::value sockets = (*daemon)["unix_socks"];
        if (!sockets.is_object()) {
            continue;
        }
        for (auto entry = sockets.begin(); entry != sockets.end(); ++entry) {
            const char* name = entry.key().c_str("");
            const std::string path =
                entry->is_object() ? std::string(entry->operator[]("path").get_string("").c_str(""))
                                   : std::string();
            if (name == nullptr || *name == '\0' || path.empty()) {
                return false;
            }
            const std::uint32_t id = pluginIdFromName(name, 0);
            if (id == 0) {
                if (lenient) {
                    continue;
                }
                return false;
            }
            const std::filesystem::path socketPath(path);
            socketPaths_[id] =
                socketPath.has_root_directory() ? path : (basePath / socketPath).string();
        }
    }
    return true;
}
