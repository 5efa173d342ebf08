#pragma once
// Connectors: where each of the endpoint product's plug-ins listens, as the product's pkgid
// file says (Pkgid.h), and synchronous connections to them (SLoopSocket.h).
//
// A ClientRozereded starts empty and unloaded; loadSocketPaths fills its map from plug-in id
// to socket path once; clear empties it again. It is not locked: load it before the loop
// that reads it starts, and only read it afterwards.
//
// A process-wide connector, `clientRozereded`, exists from program start to exit, empty; its
// loads are always strict.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "endpoint/framework/Pkgid.h"

class SLoopSocket;

class ClientRozerededBase {
public:
    virtual ~ClientRozerededBase() = default;

    // The socket path of the plug-in, if known.
    virtual std::optional<std::string> getSocketPath(std::uint32_t pluginId) const = 0;

    // A new connected synchronous socket to the plug-in (the caller holds its first
    // reference), or null with the OS layer's last error set: 51 when the plug-in has no
    // socket path, 2 out of memory, 1 any other failure, or the failing call's code. The
    // connect itself waits at most `timeoutMs` (negative: no limit).
    SLoopSocket* connect(std::uint32_t pluginId, int timeoutMs) const;
};

class ClientRozereded : public ClientRozerededBase {
public:
    ClientRozereded() = default;
    ClientRozereded(ClientRozereded&& other) noexcept;
    ClientRozereded& operator=(ClientRozereded&& other) noexcept;
    ClientRozereded(const ClientRozereded&) = delete;
    ClientRozereded& operator=(const ClientRozereded&) = delete;
    ~ClientRozereded() override = default;

    // The record of "<directory>/pkgid", read on first use and kept; null after a line on
    // standard error (a later call tries again).
    PkgidInfo* getPkgidInfo(const char* directory);

    // Takes every unix_socks entry of every daemon: relative paths below `base`. An entry
    // whose name is not a known plug-in is skipped when `lenient`, and fails the load
    // otherwise. Once loaded, further loads return false and change nothing; entries taken
    // before a failure stay.
    bool loadSocketPaths(const char* base, const char* pkgidDirectory, bool lenient);

    std::optional<std::string> getSocketPath(std::uint32_t pluginId) const override;

    void clear();
    void swap(ClientRozereded& other) noexcept;

    bool loaded() const { return loaded_; }

private:
    bool loaded_ = false;
    std::map<std::uint32_t, std::string> socketPaths_;
    PkgidInfoPtr pkgid_;
};

// The process-wide connector, shared by the main loops that have no table of their own (the
// legacy connector's). Being shared, it takes a pkgid whole or not at all: an entry naming a
// plug-in this build does not know fails the load.
class ProcessClientRozereded final : public ClientRozereded {
public:
    bool loadSocketPaths(const char* base, const char* pkgidDirectory) {
        return ClientRozereded::loadSocketPaths(base, pkgidDirectory, false);
    }
};

extern ProcessClientRozereded clientRozereded;
