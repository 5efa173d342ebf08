// The data-access read of the stored hits of threshold rules, with the cardinality of each
// hit's rule and the alarm of each hit.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/optional.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "rules/engine/ExtendedIncidentRules.h"
#include "server/ISqlStatementsHandler.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/AlarmRecords.h"
#include "server/records/ThresholdHitRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The kind of the stored matches that are threshold hits.
constexpr int kThresholdHitMatches = 2;

}  // namespace

bool DataAccess::getThresholdHits(da::ThresholdHits* hits) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const auto statement = connection->prepareSharedStatement(
            statementsHandler->getStatement(ESqlStatement::GET_HVR_MATCHES));
        statement->setInt(0, kThresholdHitMatches);
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
        // Through the interface, so that an implementation's own reads are the ones asked;
        // each takes a connection of its own while these rows stay open.
        da::IDataAccess& self = *this;
        while (!resultSetAtEnd(rows)) {
            hvr::threshold::ThresholdHitKey key;
            key.ruleId = rows->getInt(1);
            // Any other size than 20 bytes leaves the hash all zero.
            if (const boost::optional<Sha1Bytes> bytes = getSha1Column(rows.get(), 4)) {
                key.aggregateHash = Sha1Hash(StaticBufferHash<20>(*bytes));
            }
            key.count = rows->getInt(7);
            key.timeWindow = std::chrono::seconds(rows->getInt64(8));
            key.scope = rows->getInt(9);
            self.getCardinalityForHvrRule(key.ruleId, &key.cardinality);

            da::StoredThresholdHit hit;
            hit.matchId = rows->getInt64(0);
            self.getAlarm(hit.alarm.get(), rows->getInt(2));
            hit.triggerTime = utils::fromTm(rows->getDateTime(3), false).value_or(hit.triggerTime);
            (*hits)[key].insert(std::move(hit));
        }
        return true;
    });
}
