#pragma once
// How the module stores lay out their leveldb records, and how records are read back.
//
// A module is keyed by its raw SHA-256 (32 bytes) when known, else by its raw SHA-1 (20
// bytes). A module known by both keeps its value under the SHA-256 and, under its SHA-1, an
// alias: "sha256:" and the 32 SHA-256 bytes. An alias points one step, never to another alias.
// Each value is an event log holding one event (a MetadataEvent or a NimbraEvent), so the
// stores read their records with the event-log reader. Free functions over a borrowed
// database; the database serialises each call.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/Utility/Database.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class BaseEvent;
class IReporting;
class ISerializer;
class MetadataEvent;
class NimbraEvent;

inline constexpr std::string_view kModuleAliasPrefix = "sha256:";
inline constexpr std::size_t kModuleAliasLength = 39;
inline constexpr const char* kSafeFlagVersionKey = "safeFlagVersion";
inline constexpr const char* kModulesTagsVersionKey = "modulesTagsVersion";

bool isModuleAlias(std::string_view value);

// Puts `value` under the module's keys (the SHA-256 key, then the SHA-1 key with the value or
// an alias). Each put stands alone: a failed one is reported and the next is still tried.
// Nothing is written for an identifier with neither hash.
void writeUnderModuleKeys(utils::levelDb::AbstractDatabase& db, const UniqueModuleIdentifier& id,
                          const std::string& value);
// The same puts, added to a batch.
void addUnderModuleKeys(utils::levelDb::Batch& batch, const UniqueModuleIdentifier& id,
                        const std::string& value);
// The module's value: under its SHA-256, else under its SHA-1, following an alias once.
std::optional<std::string> lookUpModule(utils::levelDb::AbstractDatabase& db,
                                        const UniqueModuleIdentifier& id);

// The stored form of one event.
std::string encodeModuleRecord(BaseEvent& event);

// Replays the events of one stored value into `visitor`, in stored order. A value that is no
// event log delivers nothing, silently.
void processModuleInfoFromDb(const std::string& value, Visitor* visitor);

class MetadataVisitor final : public Visitor {
public:
    explicit MetadataVisitor(std::function<void(MetadataEvent*)> onEvent)
        : onEvent_(std::move(onEvent)) {}
    bool visitMetadataEvent(MetadataEvent* event) override;

private:
    std::function<void(MetadataEvent*)> onEvent_;
};

class NimbraVisitor final : public Visitor {
public:
    explicit NimbraVisitor(std::function<void(NimbraEvent*)> onEvent)
        : onEvent_(std::move(onEvent)) {}
    bool visitNimbraEvent(NimbraEvent* event) override;

private:
    std::function<void(NimbraEvent*)> onEvent_;
};

// Every module record of the database, in key order; aliases and the version keys are skipped.
void forEachMetadataEntry(utils::levelDb::Database* db, std::function<void(MetadataEvent*)>&& f);
void forEachNimbraEntry(utils::levelDb::Database* db, std::function<void(NimbraEvent*)>&& f);

// Diagnostic dumps of D/"cache"/"metadata" and D/"cache"/"nimbra" as one JSON object. They open
// their own handle, so they work only on a folder that no store holds open: then they report
// the error, write nothing and return false. They never repair or move a database.
bool dumpMetadataDatabase(IReporting* reporting, const boost::filesystem::path& directory,
                          ISerializer* serializer);
bool dumpNimbraDatabase(IReporting* reporting, const boost::filesystem::path& directory,
                        ISerializer* serializer);
