#include "ETWMonitorCommon/Utility/ProcessUtils.h"

#include <csignal>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/mach-o/dyld.h"

void waitForTerminationSignal() {
    boost::asio::io_context io;
    // The constructor throws system_error "add" when a signal cannot be caught.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
    io.run();
    // Leaving the scope destroys the set, which gives both signals their default
    // disposition back.
}

namespace utils {

std::string getExecutablePath() {
    char buffer[2048];
    uint32_t size = sizeof(buffer);
    if (_NSGetExecutablePath(buffer, &size) != 0) {
        throw std::logic_error("Failed to fetch executable path");
    }
    return std::string(buffer);
}

bool copyStream(std::ostream& out, std::istream& in) {
    constexpr std::streamsize kBlockBytes = 65536;
    in.unsetf(std::ios_base::skipws);
    const auto block = std::make_unique<char[]>(kBlockBytes);
    while (in) {
        in.read(block.get(), kBlockBytes);
        const std::streamsize n = in.gcount();
        if (n > 0) {
            out.write(block.get(), n);
            if (!out) {
                return false;
            }
        }
        // The end of the input only sets eof and fail; bad means the read itself
        // broke, and the copy is then incomplete.
        if (in.bad()) {
            return false;
        }
    }
    // Buffered bytes that cannot be written out are as lost as a failed write.
    out.flush();
    return !out.fail();
}

}  // namespace utils
