#include "ETWMonitorCommon/acquisition/HipsWrapper.h"

#include <exception>
#include <stdexcept>

#include <boost/dll/shared_library.hpp>
#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/acquisition/RawPacketsProcessor.h"
#include "libwardhook/tutils/CRawPacket.h"
#include "libwardhook/tutils/SignalStack.h"

// The library's C functions, declared here from their documented shapes: the agent links
// nothing of the library and learns its functions only by name.
struct HipsWrapper::Library {
    using Callback = void (*)(const void* data, std::uint64_t length, void* context);

    explicit Library(const boost::filesystem::path& path) : file(path) {}

    template <typename Function>
    Function* bind(const char* name) {
        return &file.get<Function>(name);
    }

    boost::dll::shared_library file;
    // Bound in this order, so the first missing one is the one reported.
    void* (*create)(const char*, Callback,
                    void*) = bind<void*(const char*, Callback, void*)>("macOS_hips_create");
    void (*destroy)(void*) = bind<void(void*)>("macOS_hips_destroy");
    bool (*start)(void*) = bind<bool(void*)>("macOS_hips_start");
    bool (*stop)(void*) = bind<bool(void*)>("macOS_hips_stop");
    bool (*is_valid)(void*) = bind<bool(void*)>("macOS_hips_is_valid");
    bool (*kill_by_hash)(void*, const std::uint8_t*) =
        bind<bool(void*, const std::uint8_t*)>("macOS_hips_kill_by_hash");
    bool (*kill_by_pid)(void*,
                        std::int32_t) = bind<bool(void*, std::int32_t)>("macOS_hips_kill_by_pid");
    bool (*kill_by_pid_and_hash)(void*, std::int32_t, const std::uint8_t*) =
        bind<bool(void*, std::int32_t, const std::uint8_t*)>("macOS_hips_kill_by_pid_and_hash");
};

HipsWrapper::HipsWrapper(IReporting* reporting, RawPacketsProcessor* sink)
    : reporting_(reporting), sink_(sink) {}

HipsWrapper::~HipsWrapper() {
    if (library_ == nullptr) {
        return;
    }
    if (started_) {
        library_->stop(handle_);
    }
    // An instance the library called invalid is still the library's to release.
    if (handle_ != nullptr) {
        library_->destroy(handle_);
    }
    // library_ unloads the file after this body, once nothing of it can run any more.
}

bool HipsWrapper::start() {
    if (started_) {
        return false;
    }
    started_ = library_->start(handle_);
    return started_;
}

void HipsWrapper::stop() {
    if (started_ && library_->stop(handle_)) {
        started_ = false;
    }
}

bool HipsWrapper::is_valid() {
    return library_->is_valid(handle_);
}

bool HipsWrapper::kill_by_hash(const hips::Sha1& sha1) {
    return library_->kill_by_hash(handle_, sha1.data());
}

bool HipsWrapper::kill_by_pid(std::int32_t pid) {
    return library_->kill_by_pid(handle_, pid);
}

bool HipsWrapper::kill_by_pid_and_hash(std::int32_t pid, const hips::Sha1& sha1) {
    return library_->kill_by_pid_and_hash(handle_, pid, sha1.data());
}

// Runs on the library's threads, so nothing may leave it: an exception would unwind
// through the library's own frames.
void HipsWrapper::deliver(const void* data, std::uint64_t length) noexcept {
    try {
        const CRawPacket packet(data, length);
        if (!sink_->process(packet)) {
            logFormatted(reporting_, ReportingLevelInfo, "Error when parsing HIPS data!");
        }
        return;
    } catch (const std::exception& e) {
        ++failedPackets_;
        try {
            logFormatted(reporting_, e, ReportingLevelError,
                         "Error when parsing HIPS data, a packet of {} bytes failed", length);
        } catch (...) {
            // A sink that cannot log leaves nowhere to report to.
        }
    } catch (...) {
        ++failedPackets_;
        try {
            logFormatted(reporting_, ReportingLevelError,
                         "Error when parsing HIPS data, a packet of {} bytes failed", length);
        } catch (...) {
            // As above.
        }
    }
}

extern "C" void hipsPacketCallback(const void* data, std::uint64_t length, void* context) {
    // The parser runs on the stack of the thread that hands over the packet. The library
    // starts its own threads with an alternate stack; any other thread gets one with its
    // first packet, after that this is one thread-local test.
    tutils::ensureThreadSignalStack();
    static_cast<HipsWrapper*>(context)->deliver(data, length);
}

std::unique_ptr<hips::HipsMethods> createHipsWrapper(IReporting* reporting,
                                                     const boost::filesystem::path& libraryPath,
                                                     RawPacketsProcessor* sink) {
    std::unique_ptr<HipsWrapper> wrapper(new HipsWrapper(reporting, sink));
    wrapper->library_ = std::make_unique<HipsWrapper::Library>(libraryPath);
    // The name is ignored by the library.
    wrapper->handle_ = wrapper->library_->create("", &hipsPacketCallback, wrapper.get());
    if (wrapper->handle_ == nullptr || !wrapper->library_->is_valid(wrapper->handle_)) {
        // The destructor hands a non-null instance back and unloads the library.
        throw std::runtime_error("hips dll was unable to initialize!");
    }
    return wrapper;
}
