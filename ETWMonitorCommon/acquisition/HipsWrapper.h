#pragma once
// The event-collection library, loaded at run time from its file and bound by the names of
// its C functions; one library instance, created at once, whose every packet goes to one
// sink.
//
// Ownership: the wrapper owns the loaded library and the instance; the reporting sink and the
// packet sink are borrowed and must outlive it. The destructor stops a started instance,
// destroys it and then unloads the library, so no packet arrives after it returns.
//
// Threads: the library delivers packets from its own threads, possibly two at once, through
// `hipsPacketCallback`; the wrapper adds no lock of its own (the sink serialises what it
// needs). Nothing a sink throws reaches the library: the packet is logged at Error and
// counted in `failedPackets`. A packet the sink refuses is logged at Info.

#include <atomic>
#include <cstdint>
#include <memory>

#include "ETWMonitorCommon/acquisition/HipsMethods.h"

namespace boost::filesystem {
class path;
}
class IReporting;
class RawPacketsProcessor;

// The packet callback handed to the library; `context` is the HipsWrapper.
extern "C" void hipsPacketCallback(const void* data, std::uint64_t length, void* context);

class HipsWrapper final : public hips::HipsMethods {
public:
    ~HipsWrapper() override;
    HipsWrapper(const HipsWrapper&) = delete;
    HipsWrapper& operator=(const HipsWrapper&) = delete;

    bool start() override;
    void stop() override;
    bool is_valid() override;
    bool kill_by_hash(const hips::Sha1& sha1) override;
    bool kill_by_pid(std::int32_t pid) override;
    bool kill_by_pid_and_hash(std::int32_t pid, const hips::Sha1& sha1) override;

    // Packets whose processing threw.
    std::uint64_t failedPackets() const { return failedPackets_.load(); }

private:
    struct Library;

    friend std::unique_ptr<hips::HipsMethods> createHipsWrapper(IReporting*,
                                                                const boost::filesystem::path&,
                                                                RawPacketsProcessor*);
    friend void ::hipsPacketCallback(const void*, std::uint64_t, void*);

    HipsWrapper(IReporting* reporting, RawPacketsProcessor* sink);
    void deliver(const void* data, std::uint64_t length) noexcept;

    IReporting* reporting_;
    RawPacketsProcessor* sink_;
    std::unique_ptr<Library> library_;  // the loaded file and its bound functions
    void* handle_ = nullptr;
    bool started_ = false;
    std::atomic<std::uint64_t> failedPackets_{0};
};

// Loads the library at `libraryPath`, binds its functions and creates the instance, not yet
// started. Throws boost::system::system_error when the file does not load or a function is
// missing, std::runtime_error "hips dll was unable to initialize!" when the library gives
// no valid instance.
std::unique_ptr<hips::HipsMethods> createHipsWrapper(IReporting* reporting,
                                                     const boost::filesystem::path& libraryPath,
                                                     RawPacketsProcessor* sink);
