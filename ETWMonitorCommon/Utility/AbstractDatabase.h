#pragma once
// The key-value store interface that the module information storage, the rules data
// storage and the local event stores are written against, with its write batch, its
// exception and the typed read and write helpers.
//
// Keys and values are byte strings; their order is the store's comparator (leveldb's
// bytewise order unless the owner supplies one). Implementations: `Database` (one leveldb
// database on disk) and `InMemoryDatabase` (a sorted map). The reporting sink is borrowed
// and must outlive the store. Whether a store may be used from several threads is stated
// by each implementation.

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <leveldb/comparator.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>
#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"

namespace utils::levelDb {

// leveldb's own bytewise order; comparators of other components fall back to it for keys
// they do not understand.
const leveldb::Comparator* bytewiseComparator();

// Thrown when the on-disk store cannot be used; the text is the complete log line.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Puts and deletes applied together by `writeBatch`, in the order they were added.
class Batch {
public:
    void put(const leveldb::Slice& key, const leveldb::Slice& value) { batch_.Put(key, value); }
    void remove(const leveldb::Slice& key) { batch_.Delete(key); }
    leveldb::Status iterate(leveldb::WriteBatch::Handler* handler) const {
        return batch_.Iterate(handler);
    }
    leveldb::WriteBatch* native() { return &batch_; }

private:
    leveldb::WriteBatch batch_;
};

// How a key or value type becomes bytes and back. Text is its bytes as they are; integers
// are their decimal text. A component that stores a type of its own specialises this with
// `static std::string encode(const T&)` and `static std::optional<T> decode(std::string_view)`.
template <typename T, typename Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
    static std::string encode(const std::string& value) { return value; }
    static std::optional<std::string> decode(std::string_view bytes) { return std::string(bytes); }
};

// Reading takes the number the text begins with (a minus sign only for signed types) and
// ignores what follows it; a text that does not begin with a number, or whose number does
// not fit the type, does not convert.
template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char>>> {
    static std::string encode(T value) { return std::to_string(value); }
    static std::optional<T> decode(std::string_view bytes) {
        T value{};
        const auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
        if (ec != std::errc()) {
            return std::nullopt;
        }
        return value;
    }
};

template <typename T>
std::string toBytes(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else {
        return Codec<T>::encode(value);
    }
}

// Records a change list's `version` under `key` as its decimal text, with the batch that
// applies the list, so that the version moves only when the changes land.
template <typename Changes>
void putVersionInBatch(Batch& batch, const char* key, const Changes& changes) {
    batch.put(key, std::to_string(changes.version));
}

class AbstractDatabase {
public:
    using RecordCallback = std::function<void(std::string_view key, std::string_view value)>;
    using RecordPredicate = std::function<bool(std::string_view key, std::string_view value)>;

    explicit AbstractDatabase(IReporting* reporting) : reporting_(reporting) {}
    virtual ~AbstractDatabase() = default;
    AbstractDatabase(const AbstractDatabase&) = delete;
    AbstractDatabase& operator=(const AbstractDatabase&) = delete;

    // Every record in key order. The views are valid only during the call.
    virtual void forEachRecord(const RecordCallback& callback) = 0;
    // The same, stopping after the first call that returns false.
    virtual void whileTrue(const RecordPredicate& callback) = 0;
    // True when the whole batch was applied.
    virtual bool writeBatch(Batch& batch) = 0;
    virtual const boost::filesystem::path& getPath() const = 0;
    // Afterwards all data is gone and the store is empty and usable.
    virtual void destroy() = 0;
    virtual void open() = 0;
    // Estimated bytes taken by the records with keys in [from, to).
    virtual std::uint64_t getApproximateSize(const std::string& from, const std::string& to) = 0;
    // OK with the value, NotFound when the key is absent, or the failure.
    virtual leveldb::Status getKey(const leveldb::Slice& key, std::string* value) = 0;
    virtual leveldb::Status putKeyValue(const leveldb::Slice& key, const leveldb::Slice& value) = 0;

    // Empty when the key is absent (silently), cannot be read or does not convert (logged).
    template <typename Value, typename Key>
    std::optional<Value> readValue(const Key& key) {
        std::string bytes;
        const leveldb::Status status = getKey(toBytes(key), &bytes);
        if (status.IsNotFound()) {
            return std::nullopt;
        }
        if (!status.ok()) {
            logFormatted(reporting_, ReportingLevelError,
                         "AbstractDatabase: error while reading from the database. {}",
                         status.ToString());
            return std::nullopt;
        }
        std::optional<Value> value = Codec<Value>::decode(bytes);
        if (!value) {
            logFormatted(reporting_, ReportingLevelError,
                         "AbstractDatabase: value conversion failed for {}", bytes);
        }
        return value;
    }

    template <typename Key, typename Value>
    bool writeValue(const Key& key, const Value& value) {
        const leveldb::Status status = putKeyValue(toBytes(key), toBytes(value));
        if (!status.ok()) {
            logFormatted(reporting_, ReportingLevelError,
                         "AbstractDatabase: error while writing to the database. {}",
                         status.ToString());
            return false;
        }
        return true;
    }

protected:
    IReporting* reporting() const { return reporting_; }

private:
    IReporting* reporting_;
};

}  // namespace utils::levelDb
