#pragma once
// The SQL error of a MySQL or MariaDB connection, classified by the server's error number:
// single numbers for the plain cases, and fixed bit sets indexed by error number for the
// connection errors, the immediate connection errors (access denied, expired password) and
// the disk-full errors.
//
// Each set is built once, on first use, under the language's thread-safe static
// initialisation, and is only read afterwards.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include "ETWMonitorCommon/Utility/SQLException.h"

namespace dbc::my_sql {

class MySQLException : public SQLException {
public:
    using SQLException::SQLException;

    bool isConnectionError(bool includeImmediate) const override {
        return contains(IsConnectionError(), getErrorCode()) ||
               (includeImmediate && isConnectionImmediateError());
    }
    bool isConnectionImmediateError() const override {
        return contains(IsConnectionImmediateError(), getErrorCode());
    }
    bool isQueryInterrupted() const override { return getErrorCode() == 1317; }
    bool isLockError() const override { return getErrorCode() == 1205 || isDeadlock(); }
    bool isDeadlock() const override { return getErrorCode() == 1213; }
    bool isDataTooLong() const override { return getErrorCode() == 1406; }
    bool isDiskFull() const override { return contains(IsDiskFullError(), getErrorCode()); }
    bool isTableFull() const override { return getErrorCode() == 1114; }
    bool isDuplicateEntry() const override { return getErrorCode() == 1062; }
    bool isQueryTimeout() const override { return getErrorCode() == 3024; }
    bool isTablespaceMissing() const override { return getErrorCode() == 1812; }

    // One more than the largest number in the sets.
    static constexpr std::size_t ErrorCodeCount = 4032;
    using ErrorCodeSet = std::bitset<ErrorCodeCount>;
    using ErrorCodeTable = std::array<int, 11>;

    static constexpr ErrorCodeTable IsConnectionErrorTable{2002, 2003, 2006, 2013, 1040, 1053,
                                                           2005, 2000, 2012, 2026, 4031};

    // Exactly the bits of `codes`; std::out_of_range "bitset set argument out of range" for
    // a number outside the set.
    static ErrorCodeSet makeErrorCodeTable(const ErrorCodeTable& codes) {
        ErrorCodeSet set;
        for (const int code : codes) {
            if (code < 0 || static_cast<std::size_t>(code) >= ErrorCodeCount) {
                throw std::out_of_range("bitset set argument out of range");
            }
            set.set(static_cast<std::size_t>(code));
        }
        return set;
    }

    static const ErrorCodeSet& IsConnectionError() {
        static const ErrorCodeSet set = makeErrorCodeTable(IsConnectionErrorTable);
        return set;
    }

    static const ErrorCodeSet& IsConnectionImmediateError() {
        static const ErrorCodeSet set = withBits({1044, 1045, 1862});
        return set;
    }

    static const ErrorCodeSet& IsDiskFullError() {
        static const ErrorCodeSet set = withBits({1021, 1114, 3675});
        return set;
    }

    // Numbers outside the set, negative ones included, are in no set.
    static bool contains(const ErrorCodeSet& set, std::int64_t errorCode) {
        return errorCode >= 0 && static_cast<std::uint64_t>(errorCode) < ErrorCodeCount &&
               set.test(static_cast<std::size_t>(errorCode));
    }

private:
    static ErrorCodeSet withBits(std::initializer_list<std::size_t> codes) {
        ErrorCodeSet set;
        for (const std::size_t code : codes) {
            set.set(code);
        }
        return set;
    }
};

}  // namespace dbc::my_sql
