#pragma once
// The statement texts of the server database for one dialect, read once from the file
// "sql_statements.json" and immutable afterwards: every thread of the data layer reads it
// without a lock, and a returned statement lives as long as the handler.
//
// The file is one JSON object with two object members, "macros" and "statements" (others are
// ignored). Both map statement names (ESqlStatement.def, the ids 3 to 847) to texts and are
// read alike, "macros" first, each in byte order of its names; the macros of a text
// (QueryPreprocessor.h) see the entries stored before it, so a fragment belongs in "macros"
// and one fragment that uses another must sort after it. A later entry of the same id replaces
// the earlier one. A text is:
//   - a string: cut at its first "--", which starts a comment (so SQL literals must not hold
//     two hyphens in a row); nothing is trimmed;
//   - an object keyed by dialect ("MySQL", "MicrosoftSQL"): the member of the handler's
//     dialect, read by these same rules; no such member gives empty text;
//   - an array of lines: each read by these same rules and appended, followed by one space
//     unless the text so far is empty or already ends in white space.
// An id that the file leaves out reads as id MISC with empty text.

#include <memory>

#include <boost/filesystem/path.hpp>

#include "server/ISqlStatementsHandler.h"

class SqlStatementsHandler final : public ISqlStatementsHandler {
public:
    // Loads `directory`/sql_statements.json. Throws, and no handler exists, when the file
    // cannot be opened (std::runtime_error "Cannot open "<path>" file"), is no valid JSON or
    // lacks a section (JsonParserError), names something that is no stored statement
    // (std::invalid_argument), holds a text of another JSON kind (JsonError) or a macro that
    // fails (QueryPreprocessor.h).
    SqlStatementsHandler(EDbmsType dbms, const boost::filesystem::path& directory);
    ~SqlStatementsHandler() override;
    SqlStatementsHandler(const SqlStatementsHandler&) = delete;
    SqlStatementsHandler& operator=(const SqlStatementsHandler&) = delete;

    // Throws std::out_of_range for an id outside 3 to 847.
    const SqlStatement& getStatement(ESqlStatement id) const override;
    EDbmsType getDbmsType() const override { return dbms_; }

private:
    struct Table;

    void load(const boost::filesystem::path& directory);

    EDbmsType dbms_;
    std::unique_ptr<Table> table_;
};
