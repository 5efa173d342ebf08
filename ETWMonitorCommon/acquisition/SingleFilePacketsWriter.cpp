#include "ETWMonitorCommon/acquisition/SingleFilePacketsWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"

SingleFilePacketsWriter::SingleFilePacketsWriter(IReporting* reporting)
    : RawPacketsWriter(reporting) {}

SingleFilePacketsWriter::~SingleFilePacketsWriter() {
    close();
}

bool SingleFilePacketsWriter::open(const boost::filesystem::path& path) {
    close();
    path_ = path;
    failed_ = false;
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        file_ = ::fdopen(fd, "wb");
        if (file_ == nullptr) {
            ::close(fd);
        }
    }
    if (file_ == nullptr) {
        logFormatted(reporting(), ReportingLevelDebug, "RawPacketsWriter: cannot create \"{}\"",
                     path.string());
        return false;
    }
    return true;
}

bool SingleFilePacketsWriter::process(const CRawPacket& packet) {
    const std::uint64_t length = packet.GetLength();
    if (length == 0) {
        return true;
    }
    if (file_ == nullptr || failed_) {
        return false;
    }
    const fmt::format_int digits(length);
    if (std::fwrite(digits.data(), 1, digits.size(), file_) != digits.size() ||
        std::fwrite(packet.GetData(), 1, length, file_) != length) {
        reportWriteError(errno);
        return false;
    }
    return true;
}

void SingleFilePacketsWriter::close() {
    if (file_ == nullptr) {
        return;
    }
    const bool flushed = std::fclose(file_) == 0;
    const int errorNumber = errno;
    file_ = nullptr;
    if (!flushed && !failed_) {
        reportWriteError(errorNumber);
    }
}

void SingleFilePacketsWriter::reportWriteError(int errorNumber) {
    failed_ = true;
    logFormatted(reporting(), errorNumber, ReportingLevelError,
                 "RawPacketsWriter: cannot write \"{}\"", path_.string());
}
