#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextForms.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace {

using test_support::makeChain;
using test_support::makeProcess;

std::string setParentError(const std::shared_ptr<ProcessInfo>& child,
                           const std::shared_ptr<ProcessInfo>& parent, std::uint32_t maxDepth) {
    try {
        child->setParent(parent, maxDepth);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ProcessInfo, SetParentRejectsBrokenAncestry) {
    auto a = makeProcess(10);
    auto b = makeProcess(20);
    a->setParent(b, 2000);
    auto keep = makeProcess(30);
    b->setParent(keep, 2000);

    EXPECT_EQ(setParentError(a, nullptr, 2000), "Missing process ancestor or self parenting");
    EXPECT_EQ(setParentError(a, a, 2000), "Missing process ancestor or self parenting");
    EXPECT_EQ(setParentError(b, a, 2000), "Circular dependency in process hierarchy");
    EXPECT_EQ(setParentError(makeProcess(1), a, 0), "Process hierarchy too long");
    // Nothing changed by the failures.
    EXPECT_EQ(a->parent(), b);
    EXPECT_EQ(b->parent(), keep);
    EXPECT_EQ(a->depth(), 3U);
}

TEST(ProcessInfo, DepthLimitCountsTheParentChain) {
    const auto atLimit = makeChain(2000);
    auto child = makeProcess(9999);
    EXPECT_EQ(setParentError(child, atLimit, 2000), "");
    EXPECT_EQ(child->depth(), 2001U);

    const auto overLimit = makeChain(2001);
    auto other = makeProcess(9998);
    EXPECT_EQ(setParentError(other, overLimit, 2000), "Process hierarchy too long");
    EXPECT_EQ(other->parent(), nullptr);
    EXPECT_EQ(makeProcess(1)->depth(), 1U);
}

TEST(ProcessInfo, RiskScoreIsCappedAndRestartsAfterTheInterval) {
    constexpr std::int64_t kInterval = 1000;
    auto p = makeProcess(1);
    EXPECT_TRUE(p->addRiskScore(300, 10, kInterval));
    EXPECT_EQ(p->riskScore(), 300U);

    auto q = makeProcess(2);
    ASSERT_TRUE(q->addRiskScore(990, 100, kInterval));
    EXPECT_TRUE(q->addRiskScore(20, 200, kInterval));
    EXPECT_EQ(q->riskScore(), 1000U);
    EXPECT_FALSE(q->addRiskScore(5, 1199, kInterval));  // full, interval not yet over
    EXPECT_EQ(q->riskScoreTime(), 200);
    EXPECT_TRUE(q->addRiskScore(5, 1200, kInterval));  // restarts from 0
    EXPECT_EQ(q->riskScore(), 5U);
    EXPECT_EQ(q->riskScoreTime(), 1200);

    // A score of 0 is never cleared, whatever the time.
    auto r = makeProcess(3);
    EXPECT_TRUE(r->addRiskScore(7, -5000000, kInterval));
    EXPECT_EQ(r->riskScore(), 7U);
}

TEST(ProcessInfo, RiskScoreIncrementNearTheTopOfItsRangeStillCaps) {
    auto p = makeProcess(1);
    ASSERT_TRUE(p->addRiskScore(990, 0, 1000));
    // A 32-bit sum would wrap to 989 here and lower the score.
    EXPECT_TRUE(p->addRiskScore(0xFFFFFFFFU, 1, 1000));
    EXPECT_EQ(p->riskScore(), 1000U);
}

TEST(ProcessInfo, ChildrenAreHeldWeakly) {
    auto parent = makeProcess(1);
    auto first = makeProcess(2);
    auto second = makeProcess(3);
    auto third = makeProcess(4);
    for (auto* child : {&first, &second, &third}) {
        (*child)->setParent(parent, 10);
        parent->addChild(*child);
    }
    parent->addChild(nullptr);
    second.reset();

    std::vector<std::uint32_t> seen;
    const auto note = [&](const ProcessInfo& child) { seen.push_back(child.pid); };
    parent->forEachChild(note);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{2, 4}));
    EXPECT_THROW(parent->forEachChild(nullptr), std::bad_function_call);

    first.reset();
    third.reset();
    seen.clear();
    parent->forEachChild([&](const ProcessInfo& child) { seen.push_back(child.pid); });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(parent->childrenCount(), 3U);
    parent->forEachChild(nullptr);  // nothing alive to call
}

TEST(ProcessInfo, ChildWhoseLastHolderLetsGoDuringAVisitIsDestroyedAfterIt) {
    auto parent = makeProcess(1);
    auto child = makeProcess(2);
    child->setParent(parent, 10);
    parent->addChild(child);
    // The visit then holds the only reference; the child's destructor prunes the parent's
    // children and must not find the visit still holding their lock.
    parent->forEachChild([&](const ProcessInfo&) { child.reset(); });
    int alive = 0;
    parent->forEachChild([&](const ProcessInfo&) { ++alive; });
    EXPECT_EQ(alive, 0);
}

// A parent's many children go together when the parser lets go of its table: each child that
// goes must not walk its siblings, or the release grows by the square of their number. Timed
// against the same children each under a parent of its own, the best of three rounds each.
TEST(ProcessInfo, ManyChildrenOfOneParentGoAsFastAsChildrenOfMany) {
    constexpr std::uint32_t kChildren = 8000;
    const auto release = [](bool oneParent) {
        std::vector<std::shared_ptr<ProcessInfo>> parents{makeProcess(1)};
        std::vector<std::shared_ptr<ProcessInfo>> children;
        for (std::uint32_t i = 0; i < kChildren; ++i) {
            if (!oneParent) {
                parents.push_back(makeProcess(2 + i));
            }
            auto child = makeProcess(100000 + i);
            child->setParent(parents.back(), 10);
            parents.back()->addChild(child);
            children.push_back(std::move(child));
        }
        const auto start = std::chrono::steady_clock::now();
        children.clear();
        return std::chrono::steady_clock::now() - start;
    };
    auto shared = std::chrono::steady_clock::duration::max();
    auto separate = shared;
    for (int round = 0; round < 3; ++round) {
        shared = std::min(shared, release(true));
        separate = std::min(separate, release(false));
    }
    EXPECT_LT(shared, 10 * separate)
        << "one parent " << shared.count() << " ns, many " << separate.count() << " ns";
}

// The entries a child does not erase itself (it took another parent, was added twice, or came
// with a copy of its parent) still leave the visits, and nothing names a freed entry.
TEST(ProcessInfo, ChildrenOutsideTheirParentsOwnEntryStillLeaveIt) {
    struct Case {
        const char* name;
        void (*arrange)(const std::shared_ptr<ProcessInfo>& parent,
                        const std::shared_ptr<ProcessInfo>& other,
                        const std::shared_ptr<ProcessInfo>& child);
    };
    const Case cases[] = {
        {"listed twice",
         [](const auto& parent, const auto&, const auto& child) { parent->addChild(child); }},
        {"took another parent",
         [](const auto&, const auto& other, const auto& child) {
             child->setParent(other, 10);
             other->addChild(child);
         }},
        {"added without the link",
         [](const auto&, const auto& other, const auto& child) { other->addChild(child); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parent = makeProcess(1);
        auto other = makeProcess(2);
        auto sibling = makeProcess(3);
        sibling->setParent(parent, 10);
        parent->addChild(sibling);
        auto child = makeProcess(4);
        child->setParent(parent, 10);
        parent->addChild(child);
        c.arrange(parent, other, child);
        const ProcessInfo copy(*parent);
        child.reset();
        for (const ProcessInfo* record :
             std::initializer_list<const ProcessInfo*>{parent.get(), other.get(), &copy}) {
            std::vector<std::uint32_t> seen;
            record->forEachChild([&](const ProcessInfo& visited) { seen.push_back(visited.pid); });
            EXPECT_EQ(seen, record == other.get() ? std::vector<std::uint32_t>{}
                                                  : std::vector<std::uint32_t>{3});
        }
        sibling.reset();
        parent->pruneChildren();
        copy.forEachChild([](const ProcessInfo&) { ADD_FAILURE() << "a child outlived itself"; });
    }
}

// Records made one after another, as a parser makes them: each holds its own text, and records
// of the same text share its one interned entry, whatever came between them.
// A record holds the owner and paths it was given, whether each text is empty, short enough to
// sit in the string itself, or long, and whether an empty path has the root id or another.
TEST(ProcessInfo, RecordsHoldTheOwnerAndPathsTheyAreGiven) {
    const std::wstring longText(40, L'q');
    const std::vector<std::wstring> texts{L"", L"ab", longText};
    const std::vector<Path> paths{Path(), Path(64, L""), Path(256, L""), Path(64, L"/b"),
                                  Path(64, L"/usr/" + longText)};
    std::uint32_t pid = 0;
    for (const std::wstring& text : texts) {
        for (const Path& path : paths) {
            const UserInfo owner{text, text + L"@x", text.substr(0, 1), 7};
            // Each path in every place, beside the others' texts.
            for (int place = 0; place < 3; ++place) {
                const Path other(64, text);
                const Path image = place == 0 ? path : other;
                const Path folder = place == 1 ? path : other;
                const Path shortcut = place == 2 ? path : Path();
                const ProcessInfo record(++pid, {}, false, false, false, UserInfo(owner),
                                         Path(image), Path(folder), L"", 0, std::nullopt, 0,
                                         Path(shortcut), false);
                EXPECT_EQ(record.owner, owner) << pid;
                for (const auto& [held, given] : {std::pair{&record.imagePath, &image},
                                                  std::pair{&record.currentDirPath, &folder},
                                                  std::pair{&record.lnkPath, &shortcut}}) {
                    EXPECT_EQ(held->knownPathId(), given->knownPathId()) << pid;
                    EXPECT_EQ(held->remainder(), given->remainder()) << pid;
                    EXPECT_EQ(held->fileName(), given->fileName()) << pid;
                }
            }
        }
    }
}

TEST(ProcessInfo, RecordsInternTheirOwnCommandLines) {
    const std::wstring longText = L"/bin/sh -c " + std::wstring(300, L'y');
    const std::wstring texts[] = {L"sh -c true", L"sh -c true", L"sh -c trux", L"",          L"",
                                  L"sh -c true", longText,      longText,      L"sh -c trux"};
    std::vector<std::shared_ptr<ProcessInfo>> records;
    for (const std::wstring& text : texts) {
        records.push_back(
            makeProcess(static_cast<std::uint32_t>(records.size() + 1), L"/bin/sh", 5, {}, text));
        EXPECT_EQ(records.back()->commandLineText(), text);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        for (std::size_t j = 0; j < records.size(); ++j) {
            EXPECT_EQ(&records[i]->commandLine.get() == &records[j]->commandLine.get(),
                      texts[i] == texts[j])
                << i << " " << j;
        }
    }
    // Made on another thread, the same text is still the same entry.
    std::shared_ptr<ProcessInfo> elsewhere;
    std::thread([&] { elsewhere = makeProcess(99, L"/bin/sh", 5, {}, L"sh -c trux"); }).join();
    EXPECT_EQ(&elsewhere->commandLine.get(), &records[2]->commandLine.get());
}

TEST(ProcessInfo, CopySharesParentCommandLineAndChildren) {
    auto parent = makeProcess(1);
    auto original = makeProcess(2, L"/bin/sh", 5, {}, L"sh -c true");
    original->setParent(parent, 10);
    auto child = makeProcess(3);
    original->addChild(child);
    original->addRiskScore(40, 1, 10);
    original->setCompromiseState(1);
    original->addSuspiciousModule(UniqueModuleIdentifier());

    const ProcessInfo copy(*original);
    EXPECT_EQ(copy.parent(), parent);
    EXPECT_EQ(&copy.commandLine.get(), &original->commandLine.get());
    EXPECT_EQ(copy.commandLineText(), L"sh -c true");
    EXPECT_EQ(copy.childrenCount(), 1U);
    EXPECT_EQ(copy.riskScore(), 40U);
    EXPECT_EQ(copy.compromiseState(), 1);
    EXPECT_EQ(copy.suspiciousModules().size(), 1U);
    std::size_t visited = 0;
    copy.forEachSuspiciousModule([&](const UniqueModuleIdentifier&) { ++visited; });
    EXPECT_EQ(visited, 1U);
}

// The visit without a copy sees what the copying accessor returns, before and after marks.
TEST(ProcessInfo, SuspiciousModulesVisitedAsTheyAreMarked) {
    auto record = makeProcess(4);
    const auto visit = [&] {
        std::unordered_set<UniqueModuleIdentifier> seen;
        record->forEachSuspiciousModule(
            [&](const UniqueModuleIdentifier& module) { EXPECT_TRUE(seen.insert(module).second); });
        return seen;
    };
    EXPECT_TRUE(visit().empty());
    const Sha1Hash first = test_support::sha1Of(1);
    const Sha1Hash second = test_support::sha1Of(2);
    EXPECT_TRUE(record->addSuspiciousModule(UniqueModuleIdentifier(first, Sha256Hash())));
    EXPECT_EQ(visit(), record->suspiciousModules());
    EXPECT_TRUE(record->addSuspiciousModule(UniqueModuleIdentifier(second, Sha256Hash())));
    EXPECT_FALSE(record->addSuspiciousModule(UniqueModuleIdentifier(first, Sha256Hash())));
    EXPECT_EQ(visit(), record->suspiciousModules());
    EXPECT_EQ(visit().size(), 2U);
}

TEST(ProcessInfo, IntegrityLevelText) {
    using L = ProcessInfo::IntegrityLevel;
    EXPECT_EQ(fmt::format("{}", L::INTEGRITY_LEVEL_MEDIUM), "INTEGRITY_LEVEL_MEDIUM");
    EXPECT_EQ(fmt::format("{}", static_cast<L>(0x2500)), "INTEGRITY_LEVEL_UNTRUSTED");
    EXPECT_EQ(fmt::format("{}", std::optional<L>()), "NONE");
    EXPECT_EQ(fmt::format("{}", std::optional<L>(L::INTEGRITY_LEVEL_SYSTEM)),
              "INTEGRITY_LEVEL_SYSTEM");
    // The absent level ignores the width; a present one takes it.
    EXPECT_EQ(fmt::format("[{:>6.4}]", std::optional<L>()), "[NONE]");
    EXPECT_EQ(fmt::format("[{:>6.4}]", std::optional<L>(L::INTEGRITY_LEVEL_LOW)), "[  INTE]");
    EXPECT_EQ(fmt::format("[{:<{}.{}}]", L::INTEGRITY_LEVEL_LOW, 12, 9), "[INTEGRITY   ]");
}

TEST(ProcessInfo, StartKeyLookupUsesTheStartKeyAlone) {
    std::unordered_set<std::shared_ptr<ProcessInfo>, ProcessStartKeyHash, ProcessStartKeyEqual>
        byStartKey;
    auto a = makeProcess(1);
    a->startKey = 77;
    auto b = makeProcess(2);
    b->startKey = 77;
    EXPECT_TRUE(byStartKey.insert(a).second);
    EXPECT_FALSE(byStartKey.insert(b).second);
    const auto found = byStartKey.find(std::uint64_t{77});
    ASSERT_NE(found, byStartKey.end());
    EXPECT_EQ(*found, a);
}

// Rule actions mark a record from their own threads while the packet thread attaches
// children and consumers read; run under ThreadSanitizer too.
TEST(ProcessInfo, MarksAndChildrenAreSafeFromManyThreads) {
    auto record = makeProcess(1);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                StaticBufferHash<20> bytes;
                bytes.data()[0] = static_cast<std::uint8_t>(t);
                bytes.data()[1] = static_cast<std::uint8_t>(i);
                record->addSuspiciousModule(UniqueModuleIdentifier::fromSha1(bytes));
                record->addRiskScore(1, i, 1000000);
                record->setCompromiseState(1);
                (void)record->riskScore();
                (void)record->isSuspiciousModule(UniqueModuleIdentifier());
                auto child = makeProcess(1000 + i);
                child->setParent(record, 10);
                record->addChild(child);
                record->forEachChild([](const ProcessInfo& c) { (void)c.pid; });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(record->suspiciousModules().size(), static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(record->riskScore(), static_cast<std::uint32_t>(kThreads * kRounds));
    EXPECT_EQ(record->compromiseState(), 1);
    EXPECT_EQ(record->childrenCount(), static_cast<std::uint32_t>(kThreads * kRounds));
    int alive = 0;
    record->forEachChild([&](const ProcessInfo&) { ++alive; });
    EXPECT_EQ(alive, 0);
}

}  // namespace
