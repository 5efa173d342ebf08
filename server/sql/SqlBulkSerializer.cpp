#include "server/sql/SqlBulkSerializer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace {

// A name that exists already draws a new one; so many collisions in a row mean something
// else is wrong (a directory full of stale files), and the open gives up.
constexpr int kBulkFileNameAttempts = 64;

// The name model "%%%%-%%%%-%%%%-%%%%", each "%" a random hexadecimal digit.
std::string randomBulkFileName() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    constexpr const char* kDigits = "0123456789abcdef";
    std::string name = "%%%%-%%%%-%%%%-%%%%";
    std::uint64_t bits = random();
    for (char& c : name) {
        if (c == '%') {
            c = kDigits[bits & 0xF];
            bits >>= 4;
        }
    }
    return name;
}

}  // namespace

SqlBulkSerializer::SqlBulkSerializer() = default;

SqlBulkSerializer::~SqlBulkSerializer() {
    removeFile();
}

void SqlBulkSerializer::writeUuid(const std::uint8_t* bytes) {
    writeBytes(bytes, 16);
}

void SqlBulkSerializer::setDateTime(utils::TimePoint time) {
    setDateTimeWithPrecision(time, 0);
}

void SqlBulkSerializer::open(const std::string& directory) {
    const auto fail = [&directory]() {
        throw SqlBulkSerializationException(
            fmt::format("Could not create a file in '{}' for bulk insertion", directory));
    };
    removeFile();
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        fail();
    }
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        fail();
    }
    const std::string prefix =
        !directory.empty() && directory.back() == '/' ? directory : directory + "/";
    for (int attempt = 0; attempt < kBulkFileNameAttempts; ++attempt) {
        std::string path = prefix + randomBulkFileName();
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            fail();
        }
        std::FILE* file = ::fdopen(fd, "wb");
        if (file == nullptr) {
            ::close(fd);
            ::unlink(path.c_str());
            fail();
        }
        std::setvbuf(file, nullptr, _IONBF, 0);
        file_ = file;
        buffered_ = 0;
        path_ = std::move(path);
        return;
    }
    fail();
}

void SqlBulkSerializer::writeBuffered() {
    if (buffered_ != 0) {
        std::fwrite(buffer_, 1, buffered_, file_);
        buffered_ = 0;
    }
}

bool SqlBulkSerializer::close() {
    if (file_ == nullptr) {
        return true;
    }
    writeBuffered();
    const bool written = std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return written && closed;
}

void SqlBulkSerializer::removeFile() {
    close();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}
