#pragma once
// The writer of one bulk data file: the values of a row set in the database's own bulk-load
// format, one call per column in table order, a row ended by endRow. Dates and date-times are
// given by a set call and written by their write call; the last date-time set stays recorded,
// so a caller may skip the set call for a value equal to it and the write repeats it.
//
// The file holds agent data (command lines, user names): it is created only by the serializer,
// new and exclusive (O_CREAT|O_EXCL|O_NOFOLLOW), readable by its owner alone (0600), in a
// directory created 0700 when missing. Opening a new file removes the previous one, and the
// destructor removes the last; a crash leaves it for the administrator's cleanup.
//
// Write errors of the file (a full disk) are seen when the file is closed: close() says so.
// A serializer serves one thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"

namespace dbc {
class Connection;
}

// A bulk data file that could not be written: only a message (error code 0, no SQL state, no
// statement), and no predicate holds, so the retry loop gives it up at once.
class SqlBulkSerializationException final : public dbc::SQLException {
public:
    explicit SqlBulkSerializationException(const std::string& message)
        : dbc::SQLException(message) {}

    bool isConnectionError(bool /*includeImmediate*/) const override { return false; }
    bool isConnectionImmediateError() const override { return false; }
    bool isQueryInterrupted() const override { return false; }
    bool isLockError() const override { return false; }
    bool isDeadlock() const override { return false; }
    bool isDataTooLong() const override { return false; }
    bool isDiskFull() const override { return false; }
    bool isTableFull() const override { return false; }
    bool isDuplicateEntry() const override { return false; }
    bool isQueryTimeout() const override { return false; }
    bool isTablespaceMissing() const override { return false; }
};

class SqlBulkSerializer {
public:
    // Written in place of a time point that has no calendar time: 1970-01-01 00:00:00 UTC.
    static constexpr utils::TimePoint ValidFakeDate{};

    SqlBulkSerializer();
    // Closes and removes the current data file, ignoring errors.
    virtual ~SqlBulkSerializer();
    SqlBulkSerializer(const SqlBulkSerializer&) = delete;
    SqlBulkSerializer& operator=(const SqlBulkSerializer&) = delete;

    virtual void endRow() = 0;
    // True when the connection loads the file itself (Connection::bulkLoad); false when a
    // statement of the dialect loads it. The integer and the row count are the loader's.
    virtual bool usesConnectionBulkLoad(dbc::Connection* connection, const std::string& table,
                                        std::int32_t mode, std::uint64_t rows) = 0;
    // NULL of a column of the given type code.
    virtual void writeNull(std::int32_t typeCode) = 0;
    virtual void writeBytes(const void* data, std::size_t length) = 0;
    // The 16 bytes, as writeBytes.
    virtual void writeUuid(const std::uint8_t* bytes);
    // UTF-8 text of `length` bytes; `longForm` for a column of maximum size.
    virtual void writeText(const char* text, std::size_t length, bool flag, bool longForm) = 0;
    // Wide text of `length` characters.
    virtual void writeWideText(const wchar_t* text, std::size_t length, bool flag,
                               bool longForm) = 0;
    // setDateTimeWithPrecision with 0 fractional digits.
    virtual void setDateTime(utils::TimePoint time);
    virtual void setDateTimeWithPrecision(utils::TimePoint time, int digits) = 0;
    virtual void writeDateTime(bool nullable) = 0;
    virtual void setDate(utils::TimePoint time) = 0;
    virtual void writeDate(bool nullable) = 0;
    // The value in `width` bytes (1 to 8).
    virtual void writeInteger(std::int64_t value, int width, bool nullable) = 0;

    // Creates a new data file in `directory` (the directory itself, one level, when missing)
    // and removes the previous one. SqlBulkSerializationException "Could not create a file in
    // '{}' for bulk insertion" when either cannot be made.
    void open(const std::string& directory);
    // Flushes and closes the file; false when any write to it failed.
    bool close();
    // The current data file; empty before the first open.
    const std::string& path() const { return path_; }
    // The time point of the last set call of a date-time; none before the first.
    const std::optional<utils::TimePoint>& lastDateTime() const { return lastDateTime_; }

protected:
    // Into the serializer's own buffer: a stream call per value (each taking the stream's
    // lock) cost about a sixth of the writer's own instructions in a flush (callgrind).
    void put(const void* data, std::size_t length) {
        if (length > sizeof(buffer_) - buffered_) {
            writeBuffered();
            if (length > sizeof(buffer_)) {
                std::fwrite(data, 1, length, file_);
                return;
            }
        }
        std::memcpy(buffer_ + buffered_, data, length);
        buffered_ += length;
    }
    void put(char byte) {
        if (buffered_ == sizeof(buffer_)) {
            writeBuffered();
        }
        buffer_[buffered_++] = byte;
    }
    void recordDateTime(utils::TimePoint time) { lastDateTime_ = time; }

private:
    void removeFile();
    void writeBuffered();

    std::FILE* file_ = nullptr;
    std::string path_;
    std::optional<utils::TimePoint> lastDateTime_;
    // What put holds for the file, written in whole blocks to the unbuffered stream.
    char buffer_[4096];
    std::size_t buffered_ = 0;
};
