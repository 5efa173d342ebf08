// The compromise mark and the registry value size as the server stores them (a flag bit among
// others, and the size plus one in the event row's small value, 0 without a value): SQLite, through
// Debian's python3, runs the generated condition on the stored row and must select exactly what the
// provider answers for the same record or event.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "rules/conditions/PropertyComparator.h"
#include "rules/providers/PropertyProviders.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"

namespace rules {
namespace {

constexpr const char* kStoredRowSqliteScript = R"(import sqlite3, sys
db = sqlite3.connect(':memory:')
for line in sys.stdin:
    sql, small, flags = line.rstrip('\n').split('\t')
    row = (int(small), int(flags))
    held = db.execute('SELECT (' + sql + ') FROM (SELECT ? AS smallValue) AS events, '
                      '(SELECT ? AS flags) AS event_processes', row).fetchone()[0]
    print(1 if held else 0)
)";

std::string sqlOf(const ICondition& condition, EOperationType operation,
                  const ISqlTranslationContext& context) {
    const ConditionSqlStatements statements =
        condition.convertToSqlStatements({}, operation, &context);
    EXPECT_TRUE(statements.joins.empty());
    return statements.conditions.at(0);
}

TEST(ProcessRegistrySqlOracle, StoredRowsSelectWhatTheProviderAnswers) {
    rules_test::FakeSqlTranslationContext context;
    std::string input;
    std::vector<bool> expected;

    // The mark among the other flag bits the server keeps.
    context.target = SqlConditionTarget::Process;
    const auto processInfo = createProcessInfoProvider();
    for (const bool pattern : {true, false}) {
        const auto condition =
            buildPropertyComparator<PT_Bool, comparators::is>(processInfo.get(), 7, pattern);
        const std::string sql = sqlOf(*condition, NoOperation, context);
        for (const std::uint8_t mark : {0, 1}) {
            for (const int otherFlags : {0, 1, 4, 5}) {
                auto process = test_support::makeProcess(80);
                process->setCompromiseState(mark);
                const auto event =
                    event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
                rules_test::FakeEvaluationContext evaluation;
                evaluation.event = event.get();
                evaluation.process = process;
                processInfo->resetContext();
                ASSERT_TRUE(processInfo->setContext(evaluation));
                bool value = false;
                ASSERT_TRUE(processInfo->typed<PT_Bool>().getProperty(7, value));
                expected.push_back(value == pattern);
                input += sql + "\t0\t" + std::to_string(otherFlags | (mark != 0 ? 2 : 0)) + '\n';
            }
        }
    }

    // The size, stored one above; 0 for no value.
    context.target = SqlConditionTarget::Operation;
    const auto registry = createRegistryItemProvider();
    const std::vector<std::uint32_t> sizes{0, 1, 14, 65534};
    for (const std::uint64_t pattern : {0ULL, 1ULL, 14ULL}) {
        const auto is = buildPropertyComparator<PT_UnsignedInteger, comparators::is>(registry.get(),
                                                                                     1, pattern);
        const auto greater = buildPropertyComparator<PT_UnsignedInteger, comparators::greater>(
            registry.get(), 1, pattern);
        for (const auto* condition : {is.get(), greater.get()}) {
            const std::string sql = sqlOf(*condition, RegSetValue, context);
            for (const std::uint32_t size : sizes) {
                auto event = event_samples::makeSample<RegistryEvent>(test_support::makeProcess(81),
                                                                      event_samples::kTime);
                event->value = RegistryValue{size, std::monostate{}};
                rules_test::FakeEvaluationContext evaluation;
                evaluation.event = event.get();
                registry->resetContext();
                ASSERT_TRUE(registry->setContext(evaluation));
                std::uint64_t value = 0;
                ASSERT_TRUE(registry->typed<PT_UnsignedInteger>().getProperty(1, value));
                expected.push_back(condition == is.get() ? value == pattern : value > pattern);
                input += sql + '\t' + std::to_string(size + 1) + "\t0\n";
            }
            // A value that was not reported has no size: no pattern matches it.
            expected.push_back(false);
            input += sql + "\t0\t0\n";
        }
    }

    const std::vector<std::string> answers = test_support::runPython(kStoredRowSqliteScript, input);
    ASSERT_EQ(answers.size(), expected.size());
    const std::vector<std::string> lines = test_support::splitLines(input);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i], expected[i] ? "1" : "0") << lines[i];
    }
}

}  // namespace
}  // namespace rules
