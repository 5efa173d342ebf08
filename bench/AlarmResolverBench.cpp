// AlarmResolver flipping 10,000 stored alarms between resolved and unresolved in one audited
// call, beside the same change made by 10,000 single-row prepared updates in one transaction.
// Wall time against the throwaway MariaDB of BenchMariaDb.h on a unix socket, since the work
// is mostly the server's.
// - SetAlarmsResolvedFlag: the bulk file, its load into the temporary table, the procedure
//   that updates the changed alarms and counts them, and the 10,000 audit records the wrapper
//   stores (items: alarms).
// - SingleRowUpdates: one prepared UPDATE per alarm, bound and run 10,000 times; it stores no
//   audit record, so it is the floor of a per-row resolver, not an equal.
//
// Measured on the shared 15-core machine at load average 9 to 11 (bench preset), medians of 3
// interleaved repetitions (--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true):
// SetAlarmsResolvedFlag 280 ms (22 ms CPU of this process), SingleRowUpdates 1,326 ms (297 ms):
// the set-based step, its audit records included, takes a fifth of the per-row updates' time.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "BenchDataAccess.h"
#include "BenchMariaDb.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/AlarmResolver.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/SqlTransaction.h"

namespace {

constexpr const char* kResolverBenchDatabase = "resolverbench";
constexpr int kResolverBenchAlarms = 10000;

struct ResolverBench : bench_support::BenchDataAccess {
    using BenchDataAccess::BenchDataAccess;
    audit_log::NullAuditContext context;
    // Each run flips every alarm, so that every run changes (and records) all of them.
    bool resolved = false;
};

ResolverBench* resolverBench(std::string& error) {
    static std::string startError;
    static const std::unique_ptr<ResolverBench> bench = []() -> std::unique_ptr<ResolverBench> {
        try {
            bench_support::BenchMariaDb& db = bench_support::benchMariaDb();
            if (!db.server) {
                startError = db.error;
                return nullptr;
            }
            db.server->applySchema(kResolverBenchDatabase);
            db.server->run(fmt::format("DELETE FROM alarms; INSERT INTO alarms (alarmId, eventId, "
                                       "groupId, resolved, resolutionType) SELECT seq, seq, 1, "
                                       "0, 0 FROM seq_1_to_{};",
                                       kResolverBenchAlarms),
                           kResolverBenchDatabase);
            return std::make_unique<ResolverBench>(*db.server, kResolverBenchDatabase);
        } catch (const std::exception& failure) {
            startError = failure.what();
            return nullptr;
        }
    }();
    error = startError;
    return bench.get();
}

void BM_AlarmResolver_SetAlarmsResolvedFlag(benchmark::State& state) {
    std::string error;
    ResolverBench* bench = resolverBench(error);
    bench_support::runMariaDbBenchCase(state, bench, error, [](ResolverBench& fixture) {
        fixture.resolved = !fixture.resolved;
        std::vector<AlarmResolutionInfo> infos(kResolverBenchAlarms);
        for (int i = 0; i < kResolverBenchAlarms; ++i) {
            infos[i].alarmId = i + 1;
            infos[i].resolved = fixture.resolved;
            infos[i].resolutionCode = fixture.resolved ? 3 : 0;
        }
        std::int64_t changed = -1;
        const bool done = fixture.access->retrySqlCallWithAudit(
            [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
                AlarmResolver resolver(dummyReporting(), fixture.statements.get(),
                                       fixture.configurationManager(), connection, records,
                                       &fixture.context);
                changed = resolver.setAlarmsResolvedFlag(infos);
                return true;
            },
            &fixture.context);
        return done && changed == kResolverBenchAlarms;
    });
    state.SetItemsProcessed(state.iterations() * kResolverBenchAlarms);
}
BENCHMARK(BM_AlarmResolver_SetAlarmsResolvedFlag)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlarmResolver_SingleRowUpdates(benchmark::State& state) {
    std::string error;
    ResolverBench* bench = resolverBench(error);
    bench_support::runMariaDbBenchCase(state, bench, error, [](ResolverBench& fixture) {
        fixture.resolved = !fixture.resolved;
        const std::shared_ptr<dbc::Connection> connection = fixture.pool->getConnection(1);
        SqlTransaction transaction(fixture.statements.get(), connection.get());
        const std::unique_ptr<dbc::PreparedStatement> update = connection->prepareStatement(
            SqlStatement{ESqlStatement::MISC,
                         "UPDATE alarms SET resolved = ?, resolutionType = ? WHERE alarmId = ?"});
        long long changed = 0;
        for (int i = 0; i < kResolverBenchAlarms; ++i) {
            update->setBoolean(0, fixture.resolved);
            update->setInt(1, fixture.resolved ? 3 : 0);
            update->setInt(2, i + 1);
            changed += update->executeUpdate();
        }
        transaction.commit();
        return changed == kResolverBenchAlarms;
    });
    state.SetItemsProcessed(state.iterations() * kResolverBenchAlarms);
}
BENCHMARK(BM_AlarmResolver_SingleRowUpdates)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
