// The flush step that stores the batch's event records: the batch's distinct directory and
// file-name texts, each once, in one data file loaded into "path_tokens_temp" and turned into
// token ids there with a fixed number of set-based statements, the ids read back in one
// statement, then one data file of the event rows with those ids loaded into "events_temp" and
// one statement that copies the rows into the events table. Where a second session can be
// had, the file names' match is a read (of their texts as a JSON table where they fit in a
// statement), new file names that need no grouping are loaded into
// their table there while this session loads the event rows, which then carry the names'
// numbers in place of their ids (the copy into the events table turns each number into the id
// that load gave), and the names' days of last use are written there while the events are
// moved. The copy first waits for the new processes' rows where they load beside this step
// (SqlWriterWorkerProcessUpload.cpp): the event rows name them. The additional data of the
// stored events (per-kind savers, registry values, the users of user-activity events) and the
// per-day counts follow.
//
// A text's row carries the id of the first event that names it, and a text matches the stored
// tokens as every event row of it would: the token statements thus insert the same texts in the
// same order, under the same ids, as over one row per event, and the event rows need no update.
//
// Ids: a block is taken from the process-wide counter and written into the data file, but the
// records keep their ids only once the load succeeded. A record with an id is skipped by every
// later flush, so an id kept after a failed load would lose its event for good; the taken
// block is not returned (ids may have gaps). For the same reason the additional data is
// written after the events: rows of a failed load would otherwise be left without their event
// and collide with the next flush's copies.
//
// A load whose reply was lost may still have been stored: every later attempt, in this flush
// or a later one, loads the record under the id it was first given, and the copy into the
// events table leaves a row that is already there as it is. A batch is thus stored once
// whether or not the lost attempt committed, and never dropped.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/eventwriter/IFileDirCache.h"
#include "server/eventwriter/worker/ProcessReference.h"
#include "server/eventwriter/worker/SqlWriterIdCounters.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/eventwriter/worker/UserGroupReference.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlBulkSerializer.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"
#include "server/writers/SqlClientsStatusWriter.h"
#include "server/writers/SqlDelayedWriters.h"

namespace {

// The NULL type codes of the bulk serializers, by value kind.
constexpr std::int32_t kEventNullByte = 0;
constexpr std::int32_t kEventNullInt32 = 2;
constexpr std::int32_t kEventNullInt64 = 3;
constexpr std::int32_t kEventNullToken = 5;

constexpr std::size_t kMaxDirectoryLength = 330;
constexpr std::size_t kMaxFileNameLength = 260;
constexpr std::size_t kRegistryRowsPerStatement = 1000;
constexpr std::size_t kMaxRegistryTextLength = 255;
constexpr std::size_t kMaxRegistryBytesLength = 255;
constexpr std::size_t kMaxUserDataTextLength = 256;
// From this many records a flush indexes its directories and file names on two threads: a
// thread costs tens of microseconds, the two indexes of 4,096 records about 1.5 ms at the rate
// of a 100,000-event flush.
constexpr std::size_t kTokensApartRecords = 4096;

// What the statement of the file names' match holds beside its texts, at most.
constexpr std::size_t kMatchStatementRoom = 4096;
constexpr const char* kNewFileNameColumns = "fileName";
constexpr const char* kUserDataColumns =
    "eventId, timestamp, targetUserId, doneByUserId, userGroupId, logonType, authPackageName, "
    "logonProcessName, elevatedToken";

std::string statementText(const ISqlStatementsHandler* statements, ESqlStatement id) {
    return statements->getStatement(id).text;
}

// Whether a unit of a path text is a Unicode scalar value, which the server's utf8mb4 can
// hold: not a lone surrogate, not past U+10FFFF. The others are stored as U+FFFD.
constexpr bool isScalarValue(std::uint32_t value) {
    return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

// `text` with U+FFFD for every unit that is no Unicode scalar value.
std::wstring withReplacementCharacters(const std::wstring& text) {
    std::wstring mended = text;
    for (wchar_t& c : mended) {
        if (!isScalarValue(static_cast<std::uint32_t>(c))) {
            c = static_cast<wchar_t>(0xFFFD);
        }
    }
    return mended;
}

// A path text for the server to resolve. The check for unconvertible text costs nothing unless
// the conversion refused it; `mended` is set then.
void writeTokenText(SqlBulkSerializer* serializer, std::wstring_view text, bool* mended) {
    try {
        serializer->writeWideText(text.data(), text.size(), true, false);
    } catch (const SqlBulkSerializationException&) {
        const std::wstring replaced = withReplacementCharacters(std::wstring(text));
        serializer->writeWideText(replaced.data(), replaced.size(), true, false);
        *mended = true;
    }
}

// The token part of an event row whose token id is known (0: none, stored as NULL).
void writeTokenId(SqlBulkSerializer* serializer, std::int64_t id) {
    serializer->writeNull(kEventNullToken);
    serializer->writeInteger(id, 8, true);
    serializer->writeInteger(0, 1, true);
}

// One part of a row: the token id when the cache knows the text, else the text for the
// server to resolve.
void writeTokenPart(SqlBulkSerializer* serializer, const std::wstring& text,
                    const IFileDirCache::Token& token, FileDirStatistics* statistics,
                    bool* mended) {
    if (token.found) {
        writeTokenId(serializer, token.id);
        ++statistics->fromCache;
    } else {
        writeTokenText(serializer, text, mended);
        serializer->writeNull(kEventNullInt64);
        serializer->writeNull(kEventNullByte);
    }
}

// What SELECT_INSERTED_TOKEN_IDS read right after an insert of new texts shows: the first id
// it took, the server's auto-increment lock mode and increment, and the rows it stored (from the
// insert's own answer, or ROW_COUNT() after a load, which answers with none). Empty where the
// server showed none of it.
struct InsertedTokenIds {
    long long rows = 0;
    std::optional<unsigned long long> first;
    long long lockMode = -1;
    long long increment = -1;
};

// `rows`: the insert's answer, or -1 to take the fourth column.
InsertedTokenIds readInsertedTokenIds(dbc::ResultSet* range, long long rows) {
    InsertedTokenIds ids;
    ids.rows = rows;
    if (range == nullptr || !range->next() || range->isNull(0) || range->isNull(1) ||
        range->isNull(2) || (rows < 0 && range->isNull(3))) {
        return ids;
    }
    ids.first = range->getUInt64(0);
    ids.lockMode = range->getInt64(1);
    ids.increment = range->getInt64(2);
    ids.rows = rows < 0 ? range->getInt64(3) : rows;
    return ids;
}

// The distinct texts of one kind of path token in a batch, each with the first event that
// names it and its id once known (0 until then, or the negative number numberNewTexts gave it).
// Texts are told apart exactly; texts the server's collation holds equal are left for its
// token statements to group.
class BatchPathTokens {
public:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    // `texts`: how many the batch may name at most, so that the index is made once.
    BatchPathTokens(bool directories, std::size_t texts) : directories_(directories) {
        std::size_t slots = 16;
        while (slots < 2 * texts) {
            slots *= 2;
        }
        slots_.assign(slots, kFree);
        tokens_.reserve(texts);
    }

    // The token of `text` named by the event `eventId` (kNone for an empty text, which names
    // none). The cache is not asked here: askCache asks it once per text.
    std::size_t add(std::wstring_view text, std::int64_t eventId) {
        if (text.empty()) {
            return kNone;
        }
        const std::size_t hash = std::hash<std::wstring_view>()(text);
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = hash & mask;
        while (slots_[slot] != kFree &&
               (tokens_[slots_[slot]].hash != hash || tokens_[slots_[slot]].text != text)) {
            slot = (slot + 1) & mask;
        }
        if (slots_[slot] == kFree) {
            slots_[slot] = tokens_.size();
            Token token;
            token.text = text;
            token.hash = hash;
            token.firstEventId = eventId;
            tokens_.push_back(token);
        }
        const std::size_t index = slots_[slot];
        Token& token = tokens_[index];
        token.firstEventId = std::min(token.firstEventId, eventId);
        ++token.uses;
        return index;
    }

    // Gives the texts the cache knows their ids, and counts the records that name them.
    template <typename FindInCache>
    void askCache(FileDirStatistics* statistics, FindInCache&& findInCache) {
        for (Token& token : tokens_) {
            const IFileDirCache::Token cached = findInCache(token.text);
            if (cached.found) {
                token.id = cached.id;
                token.fromCache = true;
                statistics->fromCache += token.uses;
            }
        }
    }

    bool empty() const { return tokens_.empty(); }
    std::size_t size() const { return tokens_.size(); }
    // 0 for kNone; a number of numberNewTexts is negative.
    std::int64_t id(std::size_t index) const { return index == kNone ? 0 : tokens_[index].id; }

    // Forgets the ids the server gave, the cache's stay.
    void forgetResolvedIds() {
        for (Token& token : tokens_) {
            token.id = token.fromCache ? token.id : 0;
        }
        byFirstEvent_.clear();
    }

    // Orders the rows by their first events, as writeRows writes them.
    void orderRows() {
        byFirstEvent_.clear();
        byFirstEvent_.reserve(tokens_.size());
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            byFirstEvent_.emplace_back(tokens_[i].firstEventId, i);
        }
        // The records come in the order of their ids, so the texts met first usually are: a
        // sort of 100,000 rows already in order still took 4 ms.
        if (!std::is_sorted(byFirstEvent_.begin(), byFirstEvent_.end())) {
            std::sort(byFirstEvent_.begin(), byFirstEvent_.end());
        }
    }

    // The rows `first` to `last` (not included) of that order: one row per text under its first
    // event, in the columns `columns()` of the kind's temporary table (the other kind's stay
    // empty: a load of the three took 7% less than one of all five); a cached text goes without
    // its text, under its id, so that the day of its last use is still written.
    void writeRows(SqlBulkSerializer* serializer, bool* mended, std::size_t first,
                   std::size_t last) const {
        for (std::size_t row = first; row < last; ++row) {
            const auto& [eventId, index] = byFirstEvent_[row];
            serializer->writeInteger(eventId, 8, false);
            const Token& token = tokens_[index];
            if (token.fromCache) {
                serializer->writeNull(kEventNullToken);
            } else {
                writeTokenText(serializer, token.text, mended);
            }
            serializer->writeInteger(token.id, 8, false);
            serializer->endRow();
        }
    }

    // The texts of the rows `first` to `last` (not included) that the match to the stored
    // names looks for, those without an id (a cached one has its own), appended to `json` as
    // one array of [first event, text] pairs for SELECT_FILE_TEXT_MATCHES: each text cut to
    // the column's length as the temporary table would hold it, what is not Unicode written as
    // U+FFFD (`mended` then set). False, with `json` part-written, once it would pass `limit`
    // bytes.
    bool writeMatchTexts(std::string* json, std::size_t first, std::size_t last, std::size_t limit,
                         bool* mended) const {
        const std::size_t length = directories_ ? kMaxDirectoryLength : kMaxFileNameLength;
        json->push_back('[');
        for (std::size_t row = first; row < last; ++row) {
            const auto& [eventId, index] = byFirstEvent_[row];
            const Token& token = tokens_[index];
            if (token.id != 0) {
                continue;
            }
            if (json->size() > 1) {
                json->push_back(',');
            }
            json->push_back('[');
            json->append(std::to_string(eventId));
            json->append(",\"");
            for (const wchar_t c : token.text.substr(0, length)) {
                auto value = static_cast<char32_t>(static_cast<std::uint32_t>(c));
                if (!isScalarValue(value)) {
                    value = 0xFFFD;
                    *mended = true;
                }
                if (value >= 0x80) {
                    utils::appendUtf8(*json, value);
                    continue;
                }
                const utils::JsonByteEscape& escape = utils::kJsonByteEscapes[value];
                json->append(escape.text, escape.length);
            }
            json->append("\"]");
            if (json->size() >= limit) {
                return false;
            }
        }
        json->push_back(']');
        return json->size() <= limit;
    }

    // The columns that writeRows writes.
    const char* columns() const {
        return directories_ ? "eventId, dirName, dirId" : "eventId, fileName, fileId";
    }

    // The ids the server gave the rows that writeRows wrote, read with SELECT_PATH_TOKENS.
    void readIds(dbc::ResultSet* ids) {
        while (ids != nullptr && ids->next()) {
            if (Token* token = tokenOfRow(ids->getInt64(0))) {
                token->id = ids->getInt64(directories_ ? 1 : 2);
            }
        }
    }

    // The texts still without an id: those the insert of new texts is to store.
    std::size_t newTexts() const {
        return static_cast<std::size_t>(std::count_if(
            tokens_.begin(), tokens_.end(), [](const Token& token) { return token.id <= 0; }));
    }

    // Numbers the texts still without an id -1, -2, ... in the order of their first events,
    // the order in which writeNumberedTexts writes them and a load gives them ids: an event row
    // written with a number stands for the id its text is yet to take (INSERT_EVENTS adds the
    // first id, less one, to the number's magnitude).
    void numberNewTexts() {
        std::int64_t number = 0;
        for (const auto& [eventId, index] : byFirstEvent_) {
            Token& token = tokens_[index];
            if (token.id == 0) {
                token.id = --number;
            }
        }
    }

    // The numbered texts, one per row, in their numbers' order, each as the kind's temporary
    // table holds it: a longer text is cut to the column's length there, and the stored row
    // must be what a later flush's temporary row is matched against, or each flush would store
    // the text again.
    void writeNumberedTexts(SqlBulkSerializer* serializer) const {
        const std::size_t length = directories_ ? kMaxDirectoryLength : kMaxFileNameLength;
        // The same texts went into the temporary table: a mended one is reported there.
        bool mended = false;
        for (const auto& [eventId, index] : byFirstEvent_) {
            const Token& token = tokens_[index];
            if (token.id < 0) {
                writeTokenText(serializer, token.text.substr(0, length), &mended);
                serializer->endRow();
            }
        }
    }

    // Gives the texts still without an id (or with a number) the ids that the insert of them
    // took, as SELECT_INSERTED_TOKEN_IDS read them right after it, and sets `first` to the
    // first of them. A multi-row INSERT ... SELECT or LOAD DATA under InnoDB's auto-increment
    // lock mode 0 or 1 holds the table's AUTO-INC lock to the end of the statement, so that
    // with an increment of 1 its rows take LAST_INSERT_ID() and the ids that follow it, in the
    // order of its SELECT or file: the rows' first events, as byFirstEvent_ holds them.
    // Another session's insert cannot take an id of that range. False, with nothing changed,
    // when any of that does not hold or the insert stored another number of rows (texts the
    // server's collation groups, or holds empty): their ids are then matched by text as before.
    bool takeInsertedIds(const InsertedTokenIds& inserted, std::int64_t* first) {
        const std::size_t expected = newTexts();
        if (inserted.rows <= 0 || static_cast<std::size_t>(inserted.rows) != expected ||
            !inserted.first) {
            return false;
        }
        const unsigned long long firstId = *inserted.first;
        if (firstId == 0 || (inserted.lockMode != 0 && inserted.lockMode != 1) ||
            inserted.increment != 1 ||
            firstId > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max() -
                                                      inserted.rows)) {
            return false;
        }
        auto next = static_cast<std::int64_t>(firstId);
        *first = next;
        for (const auto& [eventId, index] : byFirstEvent_) {
            Token& token = tokens_[index];
            if (token.id <= 0) {
                token.id = next++;
            }
        }
        return true;
    }

    // Whether each text still without an id takes a row of its own, from the collation
    // weights that SELECT_PATH_TOKEN_WEIGHTS reads of those the server holds non-empty: only
    // where two may have the same weight, or one is held empty, does the insert need the
    // grouping of the texts. The weights are told apart by their hashes, so that two alike
    // are never missed; two that only share a hash take the grouped insert, which stores the
    // same rows. A set of the weights themselves took 100 ms of a flush of 100,000 new names,
    // their hashes sorted 17 ms (perf).
    bool newTextsStandAlone(dbc::ResultSet* weights) const {
        std::vector<std::size_t> hashes;
        hashes.reserve(tokens_.size());
        const int column = directories_ ? 0 : 1;
        while (weights != nullptr && weights->next()) {
            if (!weights->isNull(column)) {
                hashes.push_back(std::hash<std::string>()(weights->getString(column)));
            }
        }
        return eachOwnWeight(&hashes);
    }

    // Reads SELECT_FILE_TOKEN_MATCHES, the match of the texts still without an id to the
    // stored rows: gives each matched text the stored id (the lowest, where several rows hold
    // it, as the update of the temporary rows takes it), and adds the hashes of the weights of
    // those it did not match to `hashes`, for eachOwnWeight. Two reads of rows that writeRows
    // wrote apart may run at once: each changes only its own rows' texts.
    void readMatches(dbc::ResultSet* matches, std::vector<std::size_t>* hashes) {
        while (matches != nullptr && matches->next()) {
            Token* token = tokenOfRow(matches->getInt64(0));
            if (token == nullptr) {
                continue;
            }
            if (!matches->isNull(1)) {
                const std::int64_t id = matches->getInt64(1);
                token->id = token->id == 0 ? id : std::min(token->id, id);
            } else if (!matches->isNull(2)) {
                hashes->push_back(std::hash<std::string>()(matches->getString(2)));
            }
        }
    }

    // Whether `hashes`, of the weights of the texts still without an id that the server holds
    // non-empty, are one for each such text and no two alike.
    bool eachOwnWeight(std::vector<std::size_t>* hashes) const {
        std::sort(hashes->begin(), hashes->end());
        return hashes->size() == newTexts() &&
               std::adjacent_find(hashes->begin(), hashes->end()) == hashes->end();
    }

    // The ids the texts have, the cache's included, each once: those whose day of last use
    // is to be written by id.
    std::vector<std::int64_t> resolvedIds() const {
        std::vector<std::int64_t> ids;
        ids.reserve(tokens_.size());
        for (const Token& token : tokens_) {
            if (token.id > 0) {
                ids.push_back(token.id);
            }
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }

    // The records whose text has an id the cache did not give: with the ids read after the
    // match to the stored rows, what one row per record would have matched.
    std::int64_t usesResolvedFromDb() const {
        std::int64_t uses = 0;
        for (const Token& token : tokens_) {
            uses += !token.fromCache && token.id > 0 ? token.uses : 0;
        }
        return uses;
    }

private:
    struct Token {
        std::wstring_view text;
        std::size_t hash = 0;
        std::int64_t firstEventId = 0;
        std::int64_t id = 0;
        bool fromCache = false;
        // The records that name it.
        std::int64_t uses = 0;
    };

    static constexpr std::size_t kFree = std::numeric_limits<std::size_t>::max();

    // The token of the row written under the first event `eventId`; null for none.
    Token* tokenOfRow(std::int64_t eventId) {
        const std::pair<std::int64_t, std::size_t> key(eventId, 0);
        const auto row = std::lower_bound(byFirstEvent_.begin(), byFirstEvent_.end(), key);
        return row != byFirstEvent_.end() && row->first == eventId ? &tokens_[row->second]
                                                                   : nullptr;
    }

    bool directories_;
    std::vector<Token> tokens_;
    // The tokens' positions by their texts' hashes, open addressing at most half full: a
    // node-based map spent 40 ms of a flush of 100,000 new names on its inserts (perf).
    std::vector<std::size_t> slots_;
    // (first event id, token) by event id, as the rows were written.
    std::vector<std::pair<std::int64_t, std::size_t>> byFirstEvent_;
};

void writeProcessId(SqlBulkSerializer* serializer,
                    const std::shared_ptr<ProcessReference>& process) {
    if (process && process->id() != -1) {
        serializer->writeInteger(process->id(), 8, true);
    } else {
        serializer->writeNull(kEventNullInt64);
    }
}

void setDateTimeOnChange(SqlBulkSerializer* serializer, utils::TimePoint time) {
    if (serializer->lastDateTime() != time) {
        serializer->setDateTime(time);
    }
}

// One row of "events_temp" for `record` under the id it was given; `writeTokens` writes the
// directory and file-name parts.
template <typename WriteTokens>
void writeEventRow(SqlBulkSerializer* serializer, const SqlEventRecord& record,
                   WriteTokens&& writeTokens) {
    const RecordTarget& target = record.target;
    serializer->writeInteger(record.takenId, 8, false);
    setDateTimeOnChange(serializer, record.event->timestamp);
    serializer->writeDateTime(false);
    serializer->writeInteger(record.operationCode, 1, false);
    serializer->writeInteger(static_cast<std::int16_t>(target.knownPathId), 2, true);
    writeTokens();
    serializer->writeInteger(static_cast<std::uint8_t>(target.category), 1, true);
    serializer->writeInteger(static_cast<std::uint16_t>(target.detail), 4, true);
    writeProcessId(serializer, record.process);
    writeProcessId(serializer, record.secondProcess);
    serializer->endRow();
}

// The data-file rows of `records` as writeEventRows writes them, each under the id it was
// given, with the token ids of `directoryOf` and `fileOf` (one each per record) in place of the
// texts.
void writeResolvedEventRows(SqlBulkSerializer* serializer,
                            const std::vector<SqlEventRecord*>& records,
                            const std::vector<std::size_t>& directoryOf,
                            const std::vector<std::size_t>& fileOf,
                            const BatchPathTokens& directories, const BatchPathTokens& files) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        writeEventRow(serializer, *records[i], [&] {
            writeTokenId(serializer, directories.id(directoryOf[i]));
            writeTokenId(serializer, files.id(fileOf[i]));
        });
    }
}

// Runs `beside` on a thread of its own while `here` runs on this one, so that the writer's own
// work, or the work of a second session, goes on while the server works on what it was sent; an
// empty `beside` is left out. Both have ended when this returns or throws; an exception of
// `here` comes out rather than one of `beside`. The two share no connection.
void runTogether(const std::function<void()>& here, const std::function<void()>& beside) {
    if (!beside) {
        here();
        return;
    }
    std::future<void> pending = std::async(std::launch::async, beside);
    try {
        here();
    } catch (...) {
        pending.wait();
        throw;
    }
    pending.get();
}

// Carries the error of the new processes' load through the events step's retries, which
// leave every other exception as it is: the step rethrows the error once out of them.
struct NewProcessesNotStored {
    std::exception_ptr error;
};

// Logged once per worker: the first such path says what the server holds for all of them.
void reportMendedPaths(IReporting* reporting, bool mended, bool* logged) {
    if (mended && !std::exchange(*logged, true)) {
        logFormatted(reporting != nullptr ? reporting : dummyReporting(), ReportingLevelError,
                     "SqlWriter: event paths that are not valid Unicode are stored with U+FFFD in "
                     "place of what cannot be converted");
    }
}

std::string fileDirStatisticsText(const FileDirStatistics& statistics) {
    return fmt::format("{}/{}/{}/{}", statistics.fromCache, statistics.fromDb, statistics.inserted,
                       statistics.total);
}

// "(?,?,?,?,?)" once per row, separated by ",".
std::string registryPlaceholders(std::size_t rows) {
    std::string text;
    text.reserve(rows * 12);
    for (std::size_t i = 0; i < rows; ++i) {
        text += i == 0 ? "(?,?,?,?,?)" : ",(?,?,?,?,?)";
    }
    return text;
}

}  // namespace

void logFileDirStatistics(IReporting* reporting, std::string_view message,
                          const FileDirStatistics& files, const FileDirStatistics& directories) {
    if (reporting == nullptr || !reporting->isEnabled(ReportingLevelDebug)) {
        return;
    }
    reporting->report(ReportingLevelDebug,
                      fmt::format(fmt::runtime(message), fileDirStatisticsText(files),
                                  fileDirStatisticsText(directories)));
}

void SqlWriterWorker::saveEvents() {
    if (eventRecords.empty()) {
        return;
    }
    std::vector<SqlEventRecord*> collected;
    // Records an earlier flush of this batch stored: their additional data may still wait.
    bool storedBefore = false;
    for (SqlEventRecord& record : eventRecords) {
        if (!record.filteredOut && record.id == -1) {
            collected.push_back(&record);
        }
        storedBefore = storedBefore || record.id != -1;
    }

    if (!collected.empty()) {
        const auto withoutId =
            std::count_if(collected.begin(), collected.end(),
                          [](const SqlEventRecord* record) { return record->takenId == -1; });
        if (withoutId != 0) {
            std::int64_t next = sql_writer_ids::takeEventIds(withoutId);
            for (SqlEventRecord* record : collected) {
                if (record->takenId == -1) {
                    record->takenId = next++;
                }
            }
        }
        FileDirStatistics files;
        FileDirStatistics directories;
        BatchPathTokens directoryTokens(true, collected.size());
        BatchPathTokens fileTokens(false, collected.size());
        // Each record's tokens, by position in `collected`. The two kinds are indexed at once
        // in a large batch (a flush of 100,000 file events spent 38-40 ms on both one after the
        // other, 29-31 ms at once); the cache, which is the flush thread's, is asked after.
        std::vector<std::size_t> directoryOf(collected.size());
        std::vector<std::size_t> fileOf(collected.size());
        const auto addDirectories = [&] {
            for (std::size_t i = 0; i < collected.size(); ++i) {
                directoryOf[i] =
                    directoryTokens.add(collected[i]->target.firstText, collected[i]->takenId);
            }
        };
        const auto addFiles = [&] {
            for (std::size_t i = 0; i < collected.size(); ++i) {
                fileOf[i] = fileTokens.add(collected[i]->target.secondText, collected[i]->takenId);
            }
        };
        if (collected.size() >= kTokensApartRecords) {
            runTogether(addFiles, addDirectories);
        } else {
            addDirectories();
            addFiles();
        }
        if (fileDirCache != nullptr) {
            directoryTokens.askCache(&directories, [&](std::wstring_view text) {
                return fileDirCache->findDirectory(text);
            });
            fileTokens.askCache(
                &files, [&](std::wstring_view text) { return fileDirCache->findFile(text); });
        }
        files.total = static_cast<std::int64_t>(collected.size());
        directories.total = static_cast<std::int64_t>(collected.size());
        bool mended = false;
        SqlBulkLoader loader(statements, configuration);
        const auto attempt = [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
            // Each kind of text in a table of its own, so that neither kind's statements pass
            // over the other's rows.
            const auto run = [&](ESqlStatement id, const std::string& table) {
                return executeSqlUpdate(
                    statement.get(),
                    fmt::format(fmt::runtime(statementText(statements, id)), table), id);
            };
            const bool mySql = statements->getDbmsType() == EDbmsType::MySql;
            // A second pooled session for the work that needs none of this session's tables,
            // asked for once an attempt; none when the server refused it (at its connection
            // limit, say): that work then stays on this session.
            std::shared_ptr<dbc::Connection> second;
            bool secondAsked = false;
            const auto secondSession = [&]() -> dbc::Connection* {
                if (!std::exchange(secondAsked, true)) {
                    second = sessionBeside(connection);
                }
                return second.get();
            };
            SqlBulkLoader namesLoader(statements, configuration);
            // The load of the new file names on the second session, when it took them; ended
            // before the session and the loader are.
            std::future<InsertedTokenIds> newNames;
            const std::string pathColumns =
                fmt::format(fmt::runtime(statementText(
                                statements, ESqlStatement::PATH_TOKENS_TEMPTABLE_COLUMNS)),
                            kMaxDirectoryLength, kMaxFileNameLength);
            // The rows `first` to `last` of `tokens` (ordered) loaded on `session` with
            // `rowsLoader` into a temporary table of their own, `name`, dropped at the end of the
            // caller's scope rather than emptied: the rows of a large batch cost as much to
            // delete one by one as to load, a drop next to nothing.
            const auto loadTokens = [&](dbc::Connection* session, SqlBulkLoader* rowsLoader,
                                        const BatchPathTokens& tokens, const char* name,
                                        std::size_t first, std::size_t last, bool* rowsMended) {
                std::unique_ptr<TemporaryTable> table = createDroppedTemporaryTable(
                    reporting, pathColumns, statements, session, name, true);
                rowsLoader->writeDataFile([&](SqlBulkSerializer* serializer) {
                    tokens.writeRows(serializer, rowsMended, first, last);
                    return true;
                });
                rowsLoader->loadIntoTable(session, table->name(), 1, last - first,
                                          tokens.columns());
                return table;
            };
            // The steps of resolvePathTokens, with the ids read after the match to the stored
            // rows (the statistics count records, as over one row per record) and the new
            // texts inserted without grouping when each takes a row of its own, the usual case:
            // a grouping of 90,000 texts costs more than their insert. `besideDates`, when
            // given, runs here while the server writes the days of last use, which change no
            // id: it must not use the connection. The days of the new texts that go by id range
            // need none of the step's tables: they are left to the caller, in `newDates`.
            const auto resolve = [&](BatchPathTokens& tokens, const char* name,
                                     ESqlStatement update, ESqlStatement insert,
                                     ESqlStatement insertDistinct, ESqlStatement date,
                                     ESqlStatement newDate, FileDirStatistics* statistics,
                                     const std::function<void()>& besideDates,
                                     std::optional<SqlStatement>* newDates) {
                newDates->reset();
                // Each attempt resolves afresh: an earlier one may have stopped half way.
                tokens.forgetResolvedIds();
                if (tokens.empty()) {
                    if (besideDates) {
                        besideDates();
                    }
                    return;
                }
                tokens.orderRows();
                const std::unique_ptr<TemporaryTable> table =
                    loadTokens(connection, &loader, tokens, name, 0, tokens.size(), &mended);
                const auto query = [&](ESqlStatement id) {
                    return statement->executeQuery(formatStatement(statements, id, table->name()));
                };
                run(update, table->name());
                tokens.readIds(query(ESqlStatement::SELECT_PATH_TOKENS).get());
                statistics->fromDb = tokens.usesResolvedFromDb();
                statistics->inserted = 0;
                if (tokens.newTexts() != 0) {
                    const bool standAlone = tokens.newTextsStandAlone(
                        query(ESqlStatement::SELECT_PATH_TOKEN_WEIGHTS).get());
                    statistics->inserted = run(standAlone ? insertDistinct : insert, table->name());
                    // A second match of 90,000 new texts cost about as much as their insert: it
                    // runs only where the server does not show which ids the insert took.
                    std::int64_t firstNew = 0;
                    if (mySql && tokens.takeInsertedIds(
                                     readInsertedTokenIds(
                                         query(ESqlStatement::SELECT_INSERTED_TOKEN_IDS).get(),
                                         statistics->inserted),
                                     &firstNew)) {
                        *newDates = formatStatement(statements, newDate, firstNew,
                                                    firstNew + statistics->inserted - 1);
                    } else {
                        run(update, table->name());
                        tokens.readIds(query(ESqlStatement::SELECT_PATH_TOKENS).get());
                    }
                }
                const auto dates = [&] {
                    // The temporary rows of texts given their ids by the insert still hold 0,
                    // which this statement passes over: their rows are new, and go by id.
                    if (mySql) {
                        run(date, table->name());
                    }
                };
                if (besideDates) {
                    runTogether(besideDates, dates);
                } else {
                    dates();
                }
            };
            std::optional<SqlStatement> newDirectoryDates;
            resolve(
                directoryTokens, "path_directories_temp", ESqlStatement::UPDATE_TEMP_DIRECTORIES,
                ESqlStatement::INSERT_DIRECTORIES, ESqlStatement::INSERT_DISTINCT_DIRECTORIES,
                ESqlStatement::UPDATE_DIRECTORIES_DATE, ESqlStatement::INSERT_NEW_DIRECTORIES_DATE,
                &directories, nullptr, &newDirectoryDates);
            if (newDirectoryDates) {
                executeSqlUpdate(statement.get(), newDirectoryDates->text,
                                 ESqlStatement::INSERT_NEW_DIRECTORIES_DATE);
            }
            // The ids (or numbers) go into the data file only; the records take them once the
            // load succeeded. The file is written while the server stores the days of the
            // stored file names, which change no id, or, with a second session, while that one
            // loads the new names (in a flush of 100,000 new names the file took 60 ms to write,
            // perf).
            const auto writeEvents = [&] {
                loader.writeDataFile([&](SqlBulkSerializer* serializer) {
                    writeResolvedEventRows(serializer, collected, directoryOf, fileOf,
                                           directoryTokens, fileTokens);
                    return true;
                });
            };
            const auto resolveFiles = [&](std::optional<SqlStatement>* newDates) {
                resolve(fileTokens, "path_files_temp", ESqlStatement::UPDATE_TEMP_FILES,
                        ESqlStatement::INSERT_FILES, ESqlStatement::INSERT_DISTINCT_FILES,
                        ESqlStatement::UPDATE_FILES_DATE, ESqlStatement::INSERT_NEW_FILES_DATE,
                        &files, writeEvents, newDates);
            };
            // The stored names whose days the second session writes, by id.
            std::vector<std::int64_t> datedIds;
            // The file names resolved with a second session's help, where one can be had: the
            // match to the stored names is read in one statement, with the weights of the texts
            // it did not find, and changes no temporary row (at 10,000 stored names 20 ms less
            // than an update and a read), since the stored names' days go by their ids on the
            // second session while the events are moved. New names that need no grouping go
            // straight into their table there while this session loads the events (in a flush
            // of 100,000 new names their insert took 0.6 s, as long as the events' load); the
            // event rows carry the names' numbers in place of the ids, which the copy into the
            // events table turns into the ids the load gave. False, with nothing stored, where
            // the new names need grouping: they are then resolved as without the session.
            const auto resolveFilesBeside = [&](dbc::Connection* own) {
                fileTokens.forgetResolvedIds();
                datedIds.clear();
                files.inserted = 0;
                if (!fileTokens.empty()) {
                    // The later half of the texts is loaded and matched on the second session
                    // while this one does the first: both loads and matches took 0.6 s of a
                    // flush of 100,000 new names one after the other.
                    fileTokens.orderRows();
                    const std::size_t half = (fileTokens.size() + 1) / 2;
                    // The texts go in the statement itself where it stays within what the
                    // server takes, with half of that left for the quoting: in flushes of
                    // 100,000 new names the slower half's match took 307 ms (185-341) through
                    // a loaded table, 172 ms (99-300) as a JSON table (slow log, five each).
                    const std::size_t statementLimit = statementBytesLimit(connection);
                    const std::size_t textsLimit = statementLimit > kMatchStatementRoom
                                                       ? (statementLimit - kMatchStatementRoom) / 2
                                                       : 0;
                    const auto loadAndMatch =
                        [&](dbc::Connection* session, SqlBulkLoader* rowsLoader, std::size_t first,
                            std::size_t last, bool* rowsMended, std::vector<std::size_t>* hashes) {
                            const std::unique_ptr<dbc::Statement> read = session->createStatement();
                            std::string texts;
                            bool textsMended = false;
                            if (fileTokens.writeMatchTexts(&texts, first, last, textsLimit,
                                                           &textsMended)) {
                                *rowsMended = *rowsMended || textsMended;
                                fileTokens.readMatches(
                                    read
                                        ->executeQuery(formatStatement(
                                            statements, ESqlStatement::SELECT_FILE_TEXT_MATCHES,
                                            session->quoteString(texts, '\''), kMaxFileNameLength))
                                        .get(),
                                    hashes);
                                return;
                            }
                            const std::unique_ptr<TemporaryTable> table =
                                loadTokens(session, rowsLoader, fileTokens, "path_files_temp",
                                           first, last, rowsMended);
                            fileTokens.readMatches(
                                read
                                    ->executeQuery(formatStatement(
                                        statements, ESqlStatement::SELECT_FILE_TOKEN_MATCHES,
                                        table->name()))
                                    .get(),
                                hashes);
                        };
                    std::vector<std::size_t> hashes;
                    std::vector<std::size_t> laterHashes;
                    bool laterMended = false;
                    runTogether(
                        [&] { loadAndMatch(connection, &loader, 0, half, &mended, &hashes); },
                        [&] {
                            loadAndMatch(own, &namesLoader, half, fileTokens.size(), &laterMended,
                                         &laterHashes);
                        });
                    mended = mended || laterMended;
                    hashes.insert(hashes.end(), laterHashes.begin(), laterHashes.end());
                    if (!fileTokens.eachOwnWeight(&hashes)) {
                        return false;
                    }
                }
                files.fromDb = fileTokens.usesResolvedFromDb();
                datedIds = fileTokens.resolvedIds();
                if (fileTokens.newTexts() != 0) {
                    fileTokens.numberNewTexts();
                    const std::size_t count = fileTokens.newTexts();
                    newNames = std::async(std::launch::async, [&, own, count] {
                        namesLoader.writeDataFile([&](SqlBulkSerializer* serializer) {
                            fileTokens.writeNumberedTexts(serializer);
                            return true;
                        });
                        namesLoader.loadIntoTable(own, "files", 1, count, kNewFileNameColumns);
                        const std::unique_ptr<dbc::Statement> read = own->createStatement();
                        return readInsertedTokenIds(
                            read->executeQuery(statements->getStatement(
                                                   ESqlStatement::SELECT_INSERTED_TOKEN_IDS))
                                .get(),
                            -1);
                    });
                }
                writeEvents();
                return true;
            };
            std::optional<SqlStatement> newFileDates;
            dbc::Connection* own = mySql ? secondSession() : nullptr;
            if (own == nullptr || !resolveFilesBeside(own)) {
                resolveFiles(&newFileDates);
            }
            std::unique_ptr<TemporaryTable> table;
            const auto loadEvents = [&] {
                table.reset();
                table = createDroppedTemporaryTable(
                    reporting,
                    fmt::format(fmt::runtime(statementText(
                                    statements, ESqlStatement::EVENTS_TEMPTABLE_COLUMNS)),
                                kMaxDirectoryLength, kMaxFileNameLength),
                    statements, connection, "events_temp", true);
                loader.loadIntoTable(connection, table->name(), 1, collected.size(), "");
            };
            // What a name's number and its id differ by.
            std::int64_t numberOffset = 0;
            bool loaded = false;
            if (newNames.valid()) {
                loadEvents();
                loaded = true;
                const InsertedTokenIds inserted = newNames.get();
                std::int64_t first = 0;
                if (fileTokens.takeInsertedIds(inserted, &first)) {
                    numberOffset = first - 1;
                    newFileDates = formatStatement(statements, ESqlStatement::INSERT_NEW_FILES_DATE,
                                                   first, first + inserted.rows - 1);
                } else {
                    // Stored under ids that do not follow one another (another increment,
                    // say): the names are now found as stored ones, with their days, and the
                    // events loaded again with their ids.
                    datedIds.clear();
                    resolveFiles(&newFileDates);
                    loadEvents();
                }
                files.inserted = inserted.rows;
            }
            // The days go to the second session, which needs none of this session's tables for
            // them, while this one loads and moves the events: the stored names' by their ids,
            // loaded into a table of that session, the new names' by id range (0.32 s beside 1.6
            // s for 100,000 new names, slow log). A failure of either starts the whole step
            // over, which stores nothing twice. Without a second session they follow the events
            // on this one.
            dbc::Connection* datingSession =
                !datedIds.empty() || newFileDates ? secondSession() : nullptr;
            const auto datesOnTheirOwn = [&] {
                const std::unique_ptr<dbc::Statement> dating = datingSession->createStatement();
                if (!datedIds.empty()) {
                    const std::unique_ptr<TemporaryTable> ids = createDroppedTemporaryTable(
                        reporting,
                        statementText(statements, ESqlStatement::PATH_FILE_IDS_TEMPTABLE_COLUMNS),
                        statements, datingSession, "path_file_ids_temp", true);
                    namesLoader.writeDataFile([&](SqlBulkSerializer* serializer) {
                        for (const std::int64_t id : datedIds) {
                            serializer->writeInteger(id, 8, false);
                            serializer->endRow();
                        }
                        return true;
                    });
                    namesLoader.loadIntoTable(datingSession, ids->name(), 1, datedIds.size(), "");
                    executeSqlUpdate(dating.get(),
                                     fmt::format(fmt::runtime(statementText(
                                                     statements, ESqlStatement::UPDATE_FILES_DATE)),
                                                 ids->name()),
                                     ESqlStatement::UPDATE_FILES_DATE);
                }
                if (newFileDates) {
                    executeSqlUpdate(dating.get(), newFileDates->text,
                                     ESqlStatement::INSERT_NEW_FILES_DATE);
                }
            };
            runTogether(
                [&] {
                    if (!loaded) {
                        loadEvents();
                    }
                    // The new processes the rows name are stored first. Their failure ends the
                    // step at once: an attempt again would write these rows without them.
                    try {
                        joinNewProcesses();
                    } catch (...) {
                        throw NewProcessesNotStored{std::current_exception()};
                    }
                    executeSql(statement.get(),
                               fmt::format(fmt::runtime(statementText(
                                               statements, ESqlStatement::INSERT_EVENTS)),
                                           dailyEvents.clientId, table->name(), numberOffset),
                               ESqlStatement::INSERT_EVENTS);
                },
                datingSession != nullptr ? std::function<void()>(datesOnTheirOwn) : nullptr);
            if (newFileDates && datingSession == nullptr) {
                executeSqlUpdate(statement.get(), newFileDates->text,
                                 ESqlStatement::INSERT_NEW_FILES_DATE);
            }
            logFileDirStatistics(reporting,
                                 "FileDir statistics: fromCache/fromDb/inserted/total; "
                                 "Events - files: {}; Events - dirs: {}",
                                 files, directories);
        };
        try {
            retrySqlCall(attempt);
        } catch (const NewProcessesNotStored& failed) {
            std::rethrow_exception(failed.error);
        }
        reportMendedPaths(reporting, mended, &unconvertiblePathLogged);
        for (SqlEventRecord* record : collected) {
            record->id = record->takenId;
        }
        // Counted once the rows are stored, so that a load tried again by a later flush does
        // not count its events twice.
        for (SqlEventRecord* record : collected) {
            countEventStatistics(*record->event,
                                 record->process ? record->process->imageModule() : nullptr,
                                 record->process);
            const std::shared_ptr<ProcessReference>* parent = nullptr;
            if (record->operationCode == 6) {
                parent = &record->process;
            } else if (record->operationCode == 201 || record->operationCode == 203) {
                parent = &record->secondProcess;
            }
            if (parent != nullptr && *parent != nullptr) {
                std::unique_ptr<telemetry::EventsStatistic>& statistic = processStatistics[*parent];
                if (statistic == nullptr) {
                    statistic = std::make_unique<telemetry::EventsStatistic>();
                }
                statistic->incrementSubprocesses();
            }
        }
    }
    // The savers empty their queues once stored, so a flush after one that failed here writes
    // only what is still missing. The processes' counters are complete once the events are
    // counted: where a session of their own can be had, they are added there meanwhile, and the
    // statistics step finds them stored (a flush of the mixed stream spent 43 ms on them after
    // the side rows' 63 ms; beside those, the two took 68-84 ms).
    if (!collected.empty() || storedBefore) {
        std::future<void> statistics = saveProcessStatisticsBeside();
        try {
            insertEventsAdditionalData();
        } catch (...) {
            try {
                joinProcessStatistics(&statistics);
            } catch (...) {
            }
            throw;
        }
        joinProcessStatistics(&statistics);
    }

    if (eventsThreshold.latest != 0 && delayedWriters != nullptr &&
        delayedWriters->clientsStatusWriter() != nullptr) {
        delayedWriters->clientsStatusWriter()->setLastEventTime(
            dailyEvents.clientId, utils::toTimePoint(eventsThreshold.latest));
    }
    uploadDailyEvents();
}

std::size_t SqlWriterWorker::statementBytesLimit(dbc::Connection* connection) {
    if (!serverStatementLimit) {
        std::size_t limit = 0;
        const std::unique_ptr<dbc::Statement> read = connection->createStatement();
        const std::unique_ptr<dbc::ResultSet> rows = read->executeQuery(
            formatStatement(statements, ESqlStatement::GET_VARIABLE, "max_allowed_packet"));
        if (rows != nullptr && rows->next() && !rows->isNull(1)) {
            limit = static_cast<std::size_t>(std::max<long long>(rows->getInt64(1), 0));
        }
        serverStatementLimit = limit;
    }
    return *serverStatementLimit;
}

void SqlWriterWorker::writeEventRows(SqlBulkSerializer* serializer,
                                     const std::vector<SqlEventRecord*>& records,
                                     FileDirStatistics* files, FileDirStatistics* directories) {
    bool mended = false;
    for (const SqlEventRecord* record : records) {
        const RecordTarget& target = record->target;
        const IFileDirCache::Token noToken;
        writeEventRow(serializer, *record, [&] {
            writeTokenPart(
                serializer, target.firstText,
                fileDirCache != nullptr ? fileDirCache->findDirectory(target.firstText) : noToken,
                directories, &mended);
            writeTokenPart(
                serializer, target.secondText,
                fileDirCache != nullptr ? fileDirCache->findFile(target.secondText) : noToken,
                files, &mended);
        });
    }
    files->total = static_cast<std::int64_t>(records.size());
    directories->total = static_cast<std::int64_t>(records.size());
    reportMendedPaths(reporting, mended, &unconvertiblePathLogged);
}

void SqlWriterWorker::resolvePathTokens(const std::string& table, ESqlStatement update,
                                        ESqlStatement insert, ESqlStatement date,
                                        FileDirStatistics* statistics, dbc::Statement* statement) {
    const std::string updateText =
        fmt::format(fmt::runtime(statementText(statements, update)), table);
    statistics->fromDb = executeSqlUpdate(statement, updateText, update);
    statistics->inserted = executeSqlUpdate(
        statement, fmt::format(fmt::runtime(statementText(statements, insert)), table), insert);
    // Gives the rows whose token was just inserted its id.
    executeSqlUpdate(statement, updateText, update);
    if (statements->getDbmsType() == EDbmsType::MySql) {
        executeSql(statement, fmt::format(fmt::runtime(statementText(statements, date)), table),
                   date);
    }
}

void SqlWriterWorker::insertEventsAdditionalData() {
    saveFileRenameEventsData();
    saveAdditionalModuleEventsData();
    bulkUploadDnsEventsData();
    saveEventsUserData();
    saveAmsiTriggerEventsData();
    saveVolumeShadowCopyDeleteEventsData();
    saveWmiPersistenceEvents();
    saveWmiExecutionEvents();
    bulkSaveWmiQueryEvents();
    saveTcpIpProtocolIdentifiedEvents();
    saveWinServicesActivityEvents();
    saveWinScheduledTaskEvents();
    saveBitsJobAddFileEvents();
    saveUSBMountEventsData();
    selectRegistryValues();
    if (registryValues.empty()) {
        return;
    }
    // The texts are bound, never spliced into the statement: they come from the agents.
    retrySqlTransaction([&](dbc::Connection* connection) {
        const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
            reporting, statementText(statements, ESqlStatement::REGISTRY_VALUES_TABLE_TEMP_COLUMNS),
            statements, connection, "registry_values_temporary_table", true);
        const std::string insertText = statementText(statements, ESqlStatement::INSERT_VALUES);
        std::unique_ptr<dbc::PreparedStatement> fullChunk;
        for (std::size_t first = 0; first < registryValues.size();
             first += kRegistryRowsPerStatement) {
            const std::size_t rows =
                std::min(kRegistryRowsPerStatement, registryValues.size() - first);
            std::unique_ptr<dbc::PreparedStatement> partial;
            dbc::PreparedStatement* insert = nullptr;
            if (rows == kRegistryRowsPerStatement && fullChunk != nullptr) {
                insert = fullChunk.get();
            } else {
                auto prepared = connection->prepareStatement(
                    SqlStatement(ESqlStatement::INSERT_VALUES,
                                 fmt::format(fmt::runtime(insertText), table->name(),
                                             registryPlaceholders(rows))));
                insert = prepared.get();
                (rows == kRegistryRowsPerStatement ? fullChunk : partial) = std::move(prepared);
            }
            for (std::size_t row = 0; row < rows; ++row) {
                const RegistryValueRecord& value = registryValues[first + row];
                const SqlEventRecord& record = eventRecords[value.eventIndex];
                const int base = static_cast<int>(row) * 5;
                insert->setInt64(base, record.id);
                setTimePointParameter(insert, base + 1, record.event->timestamp, false);
                insert->setNull(base + 2);
                insert->setNull(base + 3);
                insert->setNullBinary(base + 4);
                std::visit(
                    [&](const auto& data) {
                        using Data = std::decay_t<decltype(data)>;
                        if constexpr (std::is_same_v<Data, std::wstring>) {
                            insert->setWString(base + 3, std::wstring_view(data).substr(
                                                             0, kMaxRegistryTextLength));
                        } else if constexpr (std::is_same_v<Data, std::int64_t>) {
                            insert->setInt64(base + 2, data);
                        } else if constexpr (std::is_same_v<Data, std::vector<std::uint8_t>>) {
                            insert->setBytes(base + 4, data.data(),
                                             std::min(data.size(), kMaxRegistryBytesLength));
                        }
                    },
                    value.value.data);
            }
            insert->executeUpdate();
        }
        const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
        for (const ESqlStatement id : {ESqlStatement::INSERT_REGISTRY_STRING_VALUES,
                                       ESqlStatement::INSERT_REGISTRY_STRING_ENTRIES,
                                       ESqlStatement::INSERT_REGISTRY_BINARY_VALUES,
                                       ESqlStatement::INSERT_REGISTRY_BINARY_ENTRIES,
                                       ESqlStatement::INSERT_REGISTRY_INTEGER_ENTRIES}) {
            executeSql(statement.get(),
                       fmt::format(fmt::runtime(statementText(statements, id)), table->name()), id);
        }
    });
    registryValues.clear();
}

void SqlWriterWorker::selectRegistryValues() {
    switch (settings_.storeRegistryValues) {
        case static_cast<std::int32_t>(StoreRegistryValues::None):
            registryValues.clear();
            break;
        case static_cast<std::int32_t>(StoreRegistryValues::Alarms):
            registryValues.erase(
                std::remove_if(registryValues.begin(), registryValues.end(),
                               [&](const RegistryValueRecord& value) {
                                   return !eventRecords[value.eventIndex].keptForAlarm;
                               }),
                registryValues.end());
            break;
        case static_cast<std::int32_t>(StoreRegistryValues::All):
            registryValues.erase(
                std::remove_if(registryValues.begin(), registryValues.end(),
                               [&](const RegistryValueRecord& value) {
                                   return eventRecords[value.eventIndex].filteredOut;
                               }),
                registryValues.end());
            break;
        default:
            break;
    }
    // A value of an event that is still without a row has nothing to belong to.
    registryValues.erase(std::remove_if(registryValues.begin(), registryValues.end(),
                                        [&](const RegistryValueRecord& value) {
                                            return eventRecords[value.eventIndex].id == -1;
                                        }),
                         registryValues.end());
}

void SqlWriterWorker::uploadDailyEvents() {
    for (std::size_t i = dailyCountedRecords; i < eventRecords.size(); ++i) {
        const SqlEventRecord& record = eventRecords[i];
        DailyEventCounts& counts =
            dailyEvents.days[utils::floorToDay(record.event->timestamp).time_since_epoch().count()];
        if (!record.filteredOut) {
            ++counts.stored;
        }
        ++counts.received;
    }
    dailyCountedRecords = eventRecords.size();
    if (dailyEvents.days.empty()) {
        return;
    }
    // The update adds to the stored totals: the days and the marker go in one transaction, so
    // that an attempt tried again after a COMMIT the server applied unanswered adds none twice.
    retrySqlTransactionOnce([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> update = connection->prepareStatement(
            statements->getStatement(ESqlStatement::UPDATE_DAILY_EVENTS));
        for (const auto& [day, counts] : dailyEvents.days) {
            update->setInt(0, dailyEvents.clientId);
            setTimePointParameter(update.get(), 1, utils::toTimePoint(day), false);
            update->setInt64(2, counts.received);
            update->setInt64(3, counts.stored);
            update->executeUpdate();
        }
    });
    ISqlClientsStatusWriter* status =
        delayedWriters != nullptr ? delayedWriters->clientsStatusWriter() : nullptr;
    if (status != nullptr) {
        for (const auto& [day, counts] : dailyEvents.days) {
            status->addDailyEvents(utils::toTimePoint(day), counts.stored, counts.received);
        }
    }
    dailyEvents.days.clear();
}

void SqlWriterWorker::saveEventsUserData() {
    if (userEventData.empty()) {
        return;
    }
    saveUserAndGroupsData();
    SqlBulkLoader loader(statements, configuration);
    std::uint64_t rows = 0;
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (const UserEventDataRecord& entry : userEventData) {
            const SqlEventRecord& record = eventRecords[entry.eventIndex];
            if (record.filteredOut || record.id == -1) {
                continue;
            }
            const UserEventData& data = entry.data;
            serializer->writeInteger(record.id, 8, false);
            setDateTimeOnChange(serializer, record.event->timestamp);
            serializer->writeDateTime(false);
            serializer->writeInteger(data.targetUser ? data.targetUser->id : -1, 4, false);
            for (const std::int32_t id : {data.doneBy ? data.doneBy->id : -1,
                                          data.group ? data.group->id : -1, data.logonType}) {
                if (id == -1) {
                    serializer->writeNull(kEventNullInt32);
                } else {
                    serializer->writeInteger(id, 4, true);
                }
            }
            for (const auto* text : {&data.authenticationPackage, &data.logonProcess}) {
                if (*text) {
                    serializer->writeWideText(
                        text->value().data(),
                        std::min(text->value().size(), kMaxUserDataTextLength), true, false);
                } else {
                    serializer->writeNull(kEventNullToken);
                }
            }
            if (data.elevatedToken) {
                serializer->writeInteger(*data.elevatedToken != 0 ? 1 : 0, 1, true);
            } else {
                serializer->writeNull(kEventNullByte);
            }
            serializer->endRow();
            ++rows;
        }
        return true;
    });
    if (rows != 0) {
        retrySqlCall([&](dbc::Connection* connection) {
            loader.loadIntoTable(connection, "events_user_data", 1, rows, kUserDataColumns);
        });
    }
    userEventData.clear();
}

void SqlWriterWorker::saveUserAndGroupsData() {
    for (const UserEventDataRecord& entry : userEventData) {
        const UserEventData& data = entry.data;
        // Only the ids this attempt gave are forgotten when it rolls back: a row committed by
        // an earlier transaction still exists.
        const bool targetNew = data.targetUser && data.targetUser->id == -1;
        const bool doneByNew = data.doneBy && data.doneBy->id == -1;
        const bool groupNew = data.group && data.group->id == -1;
        retrySqlTransaction(
            [&](dbc::Connection* connection) {
                if (data.targetUser) {
                    data.targetUser->save(connection, statements);
                }
                if (data.doneBy) {
                    data.doneBy->save(connection, statements);
                }
                if (data.group) {
                    data.group->save(connection, statements);
                }
            },
            [&] {
                if (targetNew) {
                    data.targetUser->forgetId();
                }
                if (doneByNew) {
                    data.doneBy->forgetId();
                }
                if (groupNew) {
                    data.group->forgetId();
                }
            });
    }
}
