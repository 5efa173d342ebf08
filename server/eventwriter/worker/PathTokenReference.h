#pragma once
// The directory and file-name parts of a stored path, each one row found by its text. Events
// name the same directories and files again and again, so the worker keeps one shared reference
// per text for its whole life: a row the database already held (its id fixed), or a token that
// the save steps insert when a module, module path or process that names it is stored, once.
//
// A reference is used by one thread at a time, under the writer's lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"

class ISqlStatementsHandler;

namespace dbc {
class Connection;
}

class PathTokenReference {
public:
    // Texts longer than these are refused before anything is cached.
    static constexpr std::size_t kMaxFileLength = 260;
    static constexpr std::size_t kMaxDirectoryLength = 330;

    virtual ~PathTokenReference() = default;

    // The row id; -1 while the token has no row.
    virtual std::int32_t getId() const = 0;
    // Makes sure the token has its row, on the caller's connection.
    virtual void save(dbc::Connection* connection, const ISqlStatementsHandler* statements) = 0;
    // After a failed transaction: the next save inserts or finds the row again.
    virtual void forgetId() = 0;
};

class ExistingPathTokenReference final : public PathTokenReference {
public:
    explicit ExistingPathTokenReference(std::int32_t id) : id_(id) {}
    std::int32_t getId() const override { return id_; }
    void save(dbc::Connection*, const ISqlStatementsHandler*) override {}
    void forgetId() override {}

private:
    std::int32_t id_;
};

class NewPathTokenReference final : public PathTokenReference {
public:
    using Text =
        std::basic_string<wchar_t, std::char_traits<wchar_t>,
                          hvalloc::track::LoggingAllocator<wchar_t, NewPathTokenReference>>;

    NewPathTokenReference(std::wstring_view text, bool isFile)
        : text_(text.data(), text.size()), isFile_(isFile) {}

    std::int32_t getId() const override { return id_; }
    // Inserts the text unless the id is known; an insert that changes no row (another writer
    // stored it meanwhile) reads the existing row's id. Throws SqlWriterError when neither
    // gives an id, SQL errors as they come; the id stays -1 then.
    void save(dbc::Connection* connection, const ISqlStatementsHandler* statements) override;
    void forgetId() override { id_ = -1; }

    std::wstring_view text() const { return text_; }
    bool isFile() const { return isFile_; }

private:
    std::int32_t id_ = -1;
    Text text_;
    bool isFile_;
};

// A path as the store keeps it: its known-path id, the directory token and the file token.
struct PathReference {
    std::uint32_t knownPathId = 0;
    std::shared_ptr<PathTokenReference> directory;
    std::shared_ptr<PathTokenReference> file;
};

// The worker's cache of one token kind, searched by a view of the text without a copy.
using PathTokenKey =
    std::basic_string<wchar_t, std::char_traits<wchar_t>,
                      hvalloc::track::LoggingAllocator<wchar_t, PathTokenReference>>;
using PathTokenCache = std::map<PathTokenKey, std::shared_ptr<PathTokenReference>, std::less<>>;
