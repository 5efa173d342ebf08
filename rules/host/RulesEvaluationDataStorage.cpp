/*
 * Turns downloaded changes into leveldb batches and reads them back, with one set of templates
 * serving both stores. StoredKind supplies what differs (folder, names, key, reader and writer),
 * and the rest is written once against it. Changes go through storeChanges, which has
 * fillStoreBatch build the batch; reads go through forEachDbEntry, which unmasks a body just
 * before its caller sees it. The storing and visiting methods only choose the record type and the
 * store, while the two dump functions at the end open a database of their own instead of using a
 * storage object.
 */
#include "rules/host/RulesEvaluationDataStorage.h"

#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/Database.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "server/ruledata/ChangedRulesJson.h"

namespace {

// Shares the key space with the records but cannot meet one of their keys, since std::to_string of
// an id gives only digits and perhaps a minus sign.
constexpr const char* kStoredVersionKey = "version";

// What differs between the rules store and the exclusions store.
template <typename Record>
struct StoredKind;

// The primary template has no definition, so using the store templates with another record type
// fails to compile.
template <>
struct StoredKind<da::ChangedRule> {
    static constexpr const char* kFolder = "rules";
    static constexpr const char* kName = "rule";
    static constexpr const char* kPluralName = "rules";
    // The family id is the key, not the rule id: a rule with id 120 of family 7 overwrites a
    // stored rule 95 of that family under "7", and a removal looks there too.
    static std::int32_t key(const da::ChangedRule& rule) { return rule.familyId; }
    static da::ChangedRule read(const JsonValue& value) { return da::deserializeRule(value); }
    static void write(ISerializer& serializer, const da::ChangedRule& rule) {
        da::serializeRule(serializer, rule);
    }
};

template <>
struct StoredKind<da::ChangedExclusion> {
    static constexpr const char* kFolder = "exclusions";
    static constexpr const char* kName = "exclusion";
    static constexpr const char* kPluralName = "exclusions";
    static std::int32_t key(const da::ChangedExclusion& exclusion) { return exclusion.id; }
    static da::ChangedExclusion read(const JsonValue& value) {
        return da::deserializeExclusion(value);
    }
    static void write(ISerializer& serializer, const da::ChangedExclusion& exclusion) {
        da::serializeExclusion(serializer, exclusion);
    }
};

template <typename Record>
boost::filesystem::path storeFolder(const boost::filesystem::path& baseFolder) {
    return baseFolder / "cache" / StoredKind<Record>::kFolder;
}

// Writes the body just as the record carries it. Nothing on the storing path decodes it, so it is
// still masked in the store.
template <typename Record>
std::string compactJson(const Record& record) {
    JsonSerializer serializer(true, "");
    StoredKind<Record>::write(serializer, record);
    return serializer.str();
}

// An item with a body replaces whatever is stored under its key; one without a body is a deletion.
// If family 7 comes with a body and family 9 without, the batch puts "7" and removes "9". The
// store is untouched until the batch is written.
template <typename Record>
void fillStoreBatch(IReporting* reporting, const da::ChangedRuleEngineData<Record>& changes,
                    utils::levelDb::Batch& batch) {
    using Kind = StoredKind<Record>;
    for (const Record& item : changes.changes) {
        const std::string key = std::to_string(Kind::key(item));
        if (item.body) {
            logFormatted(reporting, ReportingLevelDebug,
                         "RulesEvaluationDataStorage: adding/modifying {} {}", Kind::kName,
                         Kind::key(item));
            batch.put(key, compactJson(item));
        } else {
            logFormatted(reporting, ReportingLevelDebug,
                         "RulesEvaluationDataStorage: removing {} {}", Kind::kName,
                         Kind::key(item));
            batch.remove(key);
        }
    }
    // Runs even when the list of changes is empty, so a download without items still moves the
    // stored version on.
    utils::levelDb::putVersionInBatch(batch, kStoredVersionKey, changes);
}

template <typename Record>
void storeChanges(IReporting* reporting, utils::levelDb::AbstractDatabase& database,
                  const da::ChangedRuleEngineData<Record>& changes) {
    using Kind = StoredKind<Record>;
    {
        // The block ends this batch before the database is reopened. The retry fills a fresh one
        // from the same changes, which filling does not modify.
        utils::levelDb::Batch batch;
        fillStoreBatch(reporting, changes, batch);
        if (database.writeBatch(batch)) {
            return;
        }
    }
    logFormatted(reporting, ReportingLevelError,
                 "Failed batch writing {} - trying to re-open the DB", Kind::kPluralName);
    database.open();
    utils::levelDb::Batch batch;
    fillStoreBatch(reporting, changes, batch);
    if (database.writeBatch(batch)) {
        return;
    }
    // Emptying the store takes the version away together with the records, so no old version is
    // left standing beside missing items.
    database.destroy();
    throw std::runtime_error(
        fmt::format("Failed batch writing {} - trying to reset the DB", Kind::kPluralName));
}

// Calls `visitor` with every readable stored record, its body decoded; what cannot be read
// (or what the visitor throws) is logged with the stored text and skipped.
template <typename Record, typename Visitor>
void forEachDbEntry(IReporting* reporting, utils::levelDb::AbstractDatabase& database,
                    std::string_view base64XorKey, const Visitor& visitor) {
    database.forEachRecord([&](std::string_view key, std::string_view value) {
        // The version entry is not a record and must not reach the record reader.
        if (key == kStoredVersionKey) {
            return;
        }
        // The try sits inside the callback, so a failure costs one record and the iteration goes
        // on. The text logged is the stored one, its body still masked.
        try {
            Record record = StoredKind<Record>::read(*parseJsonText(value, true));
            // fillStoreBatch never puts a record without a body, so one found here counts as
            // unreadable. The check also lets visitors dereference the body without testing it.
            if (!record.body) {
                throw std::runtime_error(
                    "Attempted to access the value of an uninitialized optional object.");
            }
            // The decoder finishes reading the old text before the assignment replaces it, so
            // source and target can be the same field.
            record.body =
                utils::decodeBase64WithXor(record.body->data(), record.body->size(), base64XorKey);
            visitor(record);
        } catch (const std::exception& e) {
            logFormatted(reporting, e, ReportingLevelError, "Failed retrieving stored data {}",
                         value);
        }
    });
}

std::int32_t storedVersion(utils::levelDb::AbstractDatabase& database) {
    return database.readValue<std::int32_t>(kStoredVersionKey).value_or(0);
}

// Holds the database open for the length of the call and passes records straight to the caller's
// serializer without collecting them first. A record that cannot be read is missing from "entries"
// and shows up only in the log.
template <typename Record>
void serializeDb(IReporting* reporting, const boost::filesystem::path& baseFolder,
                 ISerializer* serializer, std::string_view base64XorKey) {
    utils::levelDb::Database database(reporting, storeFolder<Record>(baseFolder), false);
    serializer->beginObject();
    // The second argument is the length of the key text: "version" and "entries" both have 7
    // characters.
    serializer->key("version", 7);
    serializer->value(storedVersion(database));
    serializer->key("entries", 7);
    serializer->beginArray();
    forEachDbEntry<Record>(reporting, database, base64XorKey, [&](const Record& record) {
        serializer->nextElement();
        StoredKind<Record>::write(*serializer, record);
    });
    serializer->endArray();
    serializer->endObject();
}

}  // namespace

// Both databases are opened while the arguments are built. If one cannot be opened, its exception
// leaves the constructor and the unique_ptr of the other, if already made, releases it.
RulesEvaluationDataStorage::RulesEvaluationDataStorage(IReporting* reporting,
                                                       const boost::filesystem::path& baseFolder,
                                                       std::string_view base64XorKey)
    : RulesEvaluationDataStorage(
          reporting,
          std::make_unique<utils::levelDb::Database>(
              reporting, storeFolder<da::ChangedRule>(baseFolder), false),
          std::make_unique<utils::levelDb::Database>(
              reporting, storeFolder<da::ChangedExclusion>(baseFolder), false),
          base64XorKey) {}

// The key is copied into a string member, so the caller's view need only last for this call.
RulesEvaluationDataStorage::RulesEvaluationDataStorage(
    IReporting* reporting, std::unique_ptr<utils::levelDb::AbstractDatabase> rules,
    std::unique_ptr<utils::levelDb::AbstractDatabase> exclusions, std::string_view base64XorKey)
    : reporting_(reporting),
      rulesDatabase_(std::move(rules)),
      exclusionsDatabase_(std::move(exclusions)),
      base64XorKey_(base64XorKey) {}

// Defined here because the header only forward-declares AbstractDatabase, and unique_ptr needs the
// complete type to delete it.
RulesEvaluationDataStorage::~RulesEvaluationDataStorage() = default;

std::int32_t RulesEvaluationDataStorage::rulesVersion() {
    return storedVersion(*rulesDatabase_);
}

std::int32_t RulesEvaluationDataStorage::exclusionsVersion() {
    return storedVersion(*exclusionsDatabase_);
}

void RulesEvaluationDataStorage::storeRules(
    const da::ChangedRuleEngineData<da::ChangedRule>& changes) {
    storeChanges(reporting_, *rulesDatabase_, changes);
}

void RulesEvaluationDataStorage::storeExclusions(
    const da::ChangedRuleEngineData<da::ChangedExclusion>& changes) {
    storeChanges(reporting_, *exclusionsDatabase_, changes);
}

// The visitor gets references into a record that lives for that one call, so it must copy what it
// wants to keep.
void RulesEvaluationDataStorage::forEachRule(const RuleVisitor& visitor) {
    forEachDbEntry<da::ChangedRule>(reporting_, *rulesDatabase_, base64XorKey_,
                                    [&](const da::ChangedRule& rule) {
                                        visitor(rule.id, rule.familyId, rule.usersActions,
                                                rule.enabled, *rule.body, rule.diagnosticTask);
                                    });
}

void RulesEvaluationDataStorage::forEachExclusion(const ExclusionVisitor& visitor) {
    forEachDbEntry<da::ChangedExclusion>(reporting_, *exclusionsDatabase_, base64XorKey_,
                                         [&](const da::ChangedExclusion& exclusion) {
                                             visitor(exclusion.id, exclusion.enabled,
                                                     *exclusion.body, exclusion.ruleFamilyIds);
                                         });
}

// With rules 3 and 5 enabled at version 12 this logs "Current active rules (12): 3,5". The numbers
// are rule ids, though their order follows the family ids that serve as keys.
void RulesEvaluationDataStorage::reportActiveRules() {
    std::vector<std::int32_t> active;
    forEachRule([&](std::int32_t id, std::int32_t, const std::optional<std::uint32_t>&,
                    bool enabled, const std::string&, const std::optional<DiagnosticTask>&) {
        if (enabled) {
            active.push_back(id);
        }
        return true;
    });
    logFormatted(reporting_, ReportingLevelPersistent, "Current active rules ({}): {}",
                 rulesVersion(), fmt::join(active, ","));
}

// Each enabled exclusion is written as its id, a colon and its rule families. Exclusion 7 for
// families 1 and 2 and exclusion 9 without families give "7:1,2;9:".
void RulesEvaluationDataStorage::reportActiveExclusions() {
    std::vector<std::string> active;
    forEachExclusion(
        [&](std::int32_t id, bool enabled, const std::string&, const std::vector<int>& families) {
            if (enabled) {
                active.push_back(fmt::format("{}:{}", id, fmt::join(families, ",")));
            }
            return true;
        });
    logFormatted(reporting_, ReportingLevelPersistent, "Current active exclusions ({}): {}",
                 exclusionsVersion(), fmt::join(active, ";"));
}

// The rules store goes first. If emptying it throws, the exclusions store is left as it was and
// the success message is not logged.
void RulesEvaluationDataStorage::reset() {
    rulesDatabase_->destroy();
    exclusionsDatabase_->destroy();
    logFormatted(reporting_, ReportingLevelInfo,
                 "Rule/exclusion databases has been successfully reset");
}

void serializeRulesDatabase(IReporting* reporting, const boost::filesystem::path& baseFolder,
                            ISerializer* serializer, std::string_view base64XorKey) {
    serializeDb<da::ChangedRule>(reporting, baseFolder, serializer, base64XorKey);
}

void serializeExclusionsDatabase(IReporting* reporting, const boost::filesystem::path& baseFolder,
                                 ISerializer* serializer, std::string_view base64XorKey) {
    serializeDb<da::ChangedExclusion>(reporting, baseFolder, serializer, base64XorKey);
}
