// The server suite's processes keep account of the statements they ran from their start (when
// their CTest run sets NORVS_STATEMENT_LOG), so that each log holds its last run alone, also
// for a process whose suites start no database.

#include "support/MariaDbServer.h"

namespace {

const bool kServerSuiteStatementLogStarted = (test_support::StatementRunLog::start(), true);

}  // namespace
