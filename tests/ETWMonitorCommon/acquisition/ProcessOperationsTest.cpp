// Per-process operation caches: aggregation windows on an injected steady clock (plain
// nanosecond counts), the independence of operation classes and of key kinds, expiry and
// the forget-everything bound.

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/acquisition/ProcessOperations.h"

namespace {

constexpr std::int64_t kOneHourUs = 3600LL * 1000000;
constexpr std::int64_t kOneHourNs = kOneHourUs * 1000;

utils::IpAddress ipv4(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

const Path kFile(64, L"/tmp/a.txt");

// The checks by operation class.
using Check = bool (IProcessOperationsManager::*)(const ProcessOperation&, std::int64_t);
const Check kChecks[] = {
    &IProcessOperationsManager::shouldReport,
    &IProcessOperationsManager::shouldReportTruncate,
    &IProcessOperationsManager::shouldReportRead,
    &IProcessOperationsManager::shouldReportDelete,
    &IProcessOperationsManager::shouldReportRename,
};

TEST(ProcessOperations, RepetitionsWithinTheWindowAreSuppressedAndDoNotProlongIt) {
    // Timeout four hours; one write every hour: reported at hours 0, 4 and 8.
    auto manager = createProcessOperationsManager(4 * kOneHourUs, 600000000);
    std::vector<int> reportedHours;
    for (int hour = 0; hour <= 9; ++hour) {
        if (manager->shouldReport(kFile, hour * kOneHourNs)) {
            reportedHours.push_back(hour);
        }
    }
    EXPECT_EQ(reportedHours, (std::vector<int>{0, 4, 8}));
}

TEST(ProcessOperations, TheWindowEndsExactlyAtTheTimeout) {
    auto manager = createProcessOperationsManager(1000, 600000000);  // 1 ms
    EXPECT_TRUE(manager->shouldReport(kFile, 5000000));
    EXPECT_FALSE(manager->shouldReport(kFile, 5000000 + 999999));
    EXPECT_TRUE(manager->shouldReport(kFile, 5000000 + 1000000));
}

TEST(ProcessOperations, ATimeoutOfZeroReportsEverything) {
    auto manager = createProcessOperationsManager(0, 600000000);
    EXPECT_TRUE(manager->shouldReport(kFile, 10));
    EXPECT_TRUE(manager->shouldReport(kFile, 10));
    auto negative = createProcessOperationsManager(-5, 600000000);
    EXPECT_TRUE(negative->shouldReport(kFile, 10));
    EXPECT_TRUE(negative->shouldReport(kFile, 11));
}

TEST(ProcessOperations, ClassesAndKeyKindsAreIndependent) {
    auto manager = createProcessOperationsManager(kOneHourUs, 600000000);
    for (const Check check : kChecks) {
        EXPECT_TRUE(((*manager).*check)(kFile, 1));
        EXPECT_FALSE(((*manager).*check)(kFile, 2));
    }
    // Paths compare with their case; a URL text and the same text in a protocol key differ.
    EXPECT_TRUE(manager->shouldReport(Path(256, L"/tmp/A.txt"), 3));
    EXPECT_TRUE(manager->shouldReport(Path(256, L"/tmp/a.txt"), 3));
    EXPECT_TRUE(manager->shouldReport(std::wstring(L"http"), 3));
    EXPECT_TRUE(
        manager->shouldReport(std::make_pair(std::wstring(L"http"), utils::IpAddress()), 3));
    EXPECT_FALSE(
        manager->shouldReport(std::make_pair(std::wstring(L"http"), utils::IpAddress()), 4));
    EXPECT_TRUE(manager->shouldReport(std::make_pair(kFile, Path(64, L"/tmp/b")), 3));
    EXPECT_TRUE(manager->shouldReport(std::make_pair(Path(64, L"/tmp/b"), kFile), 3));
}

TEST(ProcessOperations, APathsDigestIsTheSameObjectAsThePathInEveryClass) {
    auto manager = createProcessOperationsManager(kOneHourUs, 600000000);
    const Sha1Hash digest = pathOperationDigest(kFile);
    EXPECT_EQ(digest, operationDigest(kFile));
    const Path other(64, L"/tmp/b.txt");
    for (std::size_t operationClass = 0; operationClass < std::size(kChecks); ++operationClass) {
        const Check check = kChecks[operationClass];
        // Asked by digest first, then by path, and the other way round.
        EXPECT_TRUE(manager->shouldReportDigest(digest, operationClass, 1));
        EXPECT_FALSE(((*manager).*check)(kFile, 2));
        EXPECT_FALSE(manager->shouldReportDigest(digest, operationClass, 3));
        EXPECT_TRUE(((*manager).*check)(other, 4));
        EXPECT_FALSE(manager->shouldReportDigest(pathOperationDigest(other), operationClass, 5));
    }
    // Outside the window, by digest as by path.
    EXPECT_TRUE(manager->shouldReportDigest(digest, 0, 1 + kOneHourNs));
}

// Distinct objects whose texts a lossy digest input would run together: a character whose low
// byte is ASCII, a boundary between a pair's paths moved, the same characters as text and as
// path, lengths that cross the hash's blocks.
TEST(ProcessOperations, DistinctObjectsHaveDistinctDigests) {
    const std::wstring longName(130, L'x');
    const std::pair<ProcessOperation, ProcessOperation> kDistinct[] = {
        {Path(64, L"/tmp/a"), Path(64, L"/tmp/\u0161")},
        {Path(64, L"/tmp/a"), Path(64, L"/tmp/\U00010061")},
        {Path(64, L"/tmp/ab"), Path(64, L"/tmp/a")},
        {Path(64, L"/tmp/x"), Path(72, L"/tmp/x")},
        {std::make_pair(Path(64, L"/tmp/ab"), Path(64, L"/c")),
         std::make_pair(Path(64, L"/tmp/a"), Path(64, L"/bc"))},
        {std::wstring(L"/tmp/a"), Path(64, L"/tmp/a")},
        {std::wstring(L"http://example.org/\u00e9"),
         std::wstring(L"http://example.org/\u00c3\u00a9")},
        {Path(64, L"/" + longName), Path(64, L"/" + longName + L"y")},
        {Path(64, L"/" + longName + L"\u0161"), Path(64, L"/" + longName + L"a")},
        {std::make_pair(std::wstring(L"http"), ipv4("10.0.0.1")),
         std::make_pair(std::wstring(L"http"), ipv4("10.0.0.2"))},
    };
    for (const auto& [first, second] : kDistinct) {
        EXPECT_NE(operationDigest(first), operationDigest(second)) << first.index();
        EXPECT_EQ(operationDigest(first), operationDigest(ProcessOperation(first)));
    }
    EXPECT_EQ(pathOperationDigest(Path(64, L"/" + longName + L"\u0161")),
              operationDigest(Path(64, L"/" + longName + L"\u0161")));
}

TEST(ProcessOperations, DnsAnswerSetsDifferByReplyOrder) {
    IpV4DnsReply first;
    first.address = boost::get<in_addr>(ipv4("10.0.0.1"));
    const std::vector<DnsReplyValue> ordered = {first, TxtDnsReply{5, L"alias.example"}};
    const std::vector<DnsReplyValue> reversed = {TxtDnsReply{5, L"alias.example"}, first};
    EXPECT_NE(operationDigest(std::make_pair(std::wstring(L"example.org"), ordered)),
              operationDigest(std::make_pair(std::wstring(L"example.org"), reversed)));
    EXPECT_EQ(operationDigest(std::make_pair(std::wstring(L"example.org"), ordered)),
              operationDigest(std::make_pair(std::wstring(L"example.org"), ordered)));
}

TEST(ProcessOperations, AnAddressKeyWithoutAnAddressIsAlwaysReported) {
    auto manager = createProcessOperationsManager(kOneHourUs, 600000000);
    EXPECT_TRUE(manager->shouldReport(utils::IpAddress(), 1));
    EXPECT_TRUE(manager->shouldReport(utils::IpAddress(), 2));
    EXPECT_TRUE(manager->shouldReport(ipv4("192.0.2.1"), 1));
    EXPECT_FALSE(manager->shouldReport(ipv4("192.0.2.1"), 2));
    EXPECT_TRUE(manager->shouldReport(ipv4("192.0.2.2"), 2));
}

TEST(ProcessOperations, ExpiredEntriesGoAtThePurgePassAndSuppressNothingAfterwards) {
    // Timeout 1 s, purge every 10 s; the first pass is due 11 s after the first use.
    auto manager = createProcessOperationsManager(1000000, 10000000);
    const std::int64_t second = 1000000000;
    EXPECT_TRUE(manager->shouldReport(kFile, 0));
    EXPECT_FALSE(manager->shouldReport(kFile, second / 2));
    EXPECT_TRUE(manager->shouldReport(kFile, 11 * second));  // purged, then new
    EXPECT_FALSE(manager->shouldReport(kFile, 11 * second + 1));
}

TEST(ProcessOperations, ManyObjectsOfAKindKeepTheirWindowsAcrossAPurgePass) {
    // Ten files and ten addresses of one process, more than a manager keeps in place. Timeout
    // 1 s, purge every 10 s, the first pass due at 11 s. The odd ones are reported again at
    // 10.5 s, so that the pass keeps them and drops the even ones.
    auto manager = createProcessOperationsManager(1000000, 10000000);
    const std::int64_t second = 1000000000;
    std::vector<ProcessOperation> objects;
    for (int i = 0; i < 10; ++i) {
        objects.emplace_back(Path(64, L"/tmp/file" + std::to_wstring(i)));
        objects.emplace_back(ipv4(("192.0.2." + std::to_string(i)).c_str()));
    }
    for (const ProcessOperation& object : objects) {
        EXPECT_TRUE(manager->shouldReport(object, 0));
        EXPECT_FALSE(manager->shouldReport(object, second / 2));
    }
    for (std::size_t i = 2; i < objects.size(); i += 4) {
        EXPECT_TRUE(manager->shouldReport(objects[i], second * 21 / 2)) << i;
        EXPECT_TRUE(manager->shouldReport(objects[i + 1], second * 21 / 2)) << i + 1;
    }
    // The pass runs at the first check at 11 s. The odd ones' windows run to 11.5 s, asked
    // in reverse so that the dropped even ones come back before the last kept are found.
    for (std::size_t i = objects.size(); i-- > 0;) {
        EXPECT_EQ(manager->shouldReport(objects[i], 11 * second), i % 4 < 2) << i;
    }
    for (const ProcessOperation& object : objects) {
        EXPECT_FALSE(manager->shouldReport(object, 11 * second + second / 4));
    }
}

TEST(ProcessOperations, AResetManagerAnswersAsOneJustMadeWithTheNewSettings) {
    // Objects in place and beyond them in the maps, of every key kind and class, one of them
    // asked by its digest, and a purge pass behind them; then a reset to another timeout.
    auto reused = createProcessOperationsManager(kOneHourUs, 600000000);
    std::vector<ProcessOperation> objects;
    in6_addr v6{};
    for (int i = 0; i < 6; ++i) {
        objects.emplace_back(Path(64, L"/tmp/file" + std::to_wstring(i)));
        objects.emplace_back(ipv4(("192.0.2." + std::to_string(i)).c_str()));
        v6.s6_addr[15] = static_cast<std::uint8_t>(i);
        objects.emplace_back(utils::IpAddress(v6));
    }
    const Sha1Hash digest = pathOperationDigest(kFile);
    for (const std::int64_t now : {std::int64_t{1}, 2 * kOneHourNs}) {
        for (const ProcessOperation& object : objects) {
            for (const Check check : kChecks) {
                ((*reused).*check)(object, now);
            }
        }
        reused->shouldReportDigest(digest, 0, now);
    }
    reused->reset(3 * kOneHourUs, 600000000);
    auto made = createProcessOperationsManager(3 * kOneHourUs, 600000000);
    for (const std::int64_t now : {std::int64_t{0}, kOneHourNs, 3 * kOneHourNs}) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            int operationClass = 0;
            for (const Check check : kChecks) {
                const bool answer = ((*reused).*check)(objects[i], now);
                EXPECT_EQ(answer, ((*made).*check)(objects[i], now))
                    << "object " << i << ", class " << operationClass << ", at " << now;
                ++operationClass;
            }
        }
        EXPECT_EQ(reused->shouldReportDigest(digest, 0, now),
                  made->shouldReportDigest(digest, 0, now))
            << now;
    }
}
TEST(ProcessOperations, AKeptPlaceAnswersAsTheDigestAlone) {
    // One file's place kept the way a path reading keeps it, through what moves or drops
    // entries: a purge pass that packs the entries in place (the file's old slot then holds
    // another file's times), a check by another manager (the path written by a second
    // process) and a reset. Each answer must be the one of managers asked by digest alone.
    // Timeout 1 s, purge every 10 s, the first pass due at 11 s.
    const auto makeManagers = [] {
        std::vector<std::unique_ptr<IProcessOperationsManager>> managers;
        managers.push_back(createProcessOperationsManager(1000000, 10000000));
        managers.push_back(createProcessOperationsManager(1000000, 10000000));
        return managers;
    };
    auto withPlace = makeManagers();
    auto alone = makeManagers();
    IProcessOperationsManager::DigestPlace place;
    struct Step {
        std::size_t manager;
        int file;  // -1: reset the manager
        std::int64_t atMs;
    };
    const Step steps[] = {
        {0, 2, 0},      {0, 0, 0},     {0, 1, 0},  // file 0 in the second slot
        {0, 0, 500},                               // within its window
        {0, 1, 10500},                             // file 1 outlives the pass
        {0, 3, 11000},                             // the pass: 1 first, then 3 in 0's slot
        {0, 0, 11000},  {1, 0, 11100}, {0, 0, 11200}, {0, 0, 11300},
        {0, -1, 11400}, {0, 0, 11500}, {0, 0, 11600},
    };
    std::vector<bool> answers;
    for (const Step& step : steps) {
        if (step.file < 0) {
            withPlace[step.manager]->reset(1000000, 10000000);
            alone[step.manager]->reset(1000000, 10000000);
            continue;
        }
        const Sha1Hash digest =
            pathOperationDigest(Path(64, L"/tmp/file" + std::to_wstring(step.file)));
        const std::int64_t now = step.atMs * 1000000;
        const bool expected = alone[step.manager]->shouldReportDigest(digest, 0, now);
        const bool answer = step.file == 0
                                ? withPlace[step.manager]->shouldReportDigest(digest, 0, now, place)
                                : withPlace[step.manager]->shouldReportDigest(digest, 0, now);
        EXPECT_EQ(answer, expected) << "file " << step.file << " at " << step.atMs << " ms";
        answers.push_back(answer);
    }
    EXPECT_EQ(answers, (std::vector<bool>{true, true, true, false, true, true, true, true, false,
                                          false, true, false}));
}

TEST(ProcessOperations, APathAskedByItsTextAnswersAsItsDigestAlone) {
    // Paths asked by their text the way the parser's readings ask (the digest and the place
    // kept between asks, or a reading made again with neither), mixed with asks of the same
    // objects as operations and by digest alone, through resets and a purge pass: every answer
    // must be the one of a manager asked by digest alone. The first path of a manager that
    // remembers no digest is kept undigested; the steps move it out (an ask by digest alone),
    // drop it (the pass) and hold another in its room. Timeout 1 s, purge every 10 s.
    const Path paths[] = {Path(256, L"/tmp/a.txt"), Path(256, L"/tmp/A.txt"),
                          Path(72, L"/tmp/a.txt"),  Path(256, L"/tmp/b.txt"),
                          Path(256, L"/tmp/c.txt"), Path(256, L"/tmp/d.txt")};
    enum Ask { kReading, kNewReading, kOperation, kDigestAlone, kReset };
    struct Step {
        Ask ask;
        std::size_t path;
        std::size_t operationClass;
        std::int64_t atMs;
    };
    const Step steps[] = {
        {kReading, 0, 0, 0},        // held by its text
        {kReading, 0, 0, 100},      // by the place
        {kNewReading, 0, 0, 200},   // by the text again
        {kOperation, 0, 0, 300},    // as a path operation
        {kOperation, 0, 3, 300},    // its deletion, another class
        {kReading, 1, 0, 400},      // another case: another object, digested
        {kNewReading, 2, 0, 400},   // another folder: another object
        {kReading, 0, 3, 500},      // the deletion within its window
        {kDigestAlone, 0, 0, 600},  // moves the held path among the digests
        {kReading, 0, 0, 700},      // the place gone stale, found by its digest now made
        {kReading, 0, 0, 1100},     // outside the window
        {kDigestAlone, 0, 0, 1150},
        {kReset, 0, 0, 1200},
        {kReading, 1, 0, 1300},     // its digest already kept by the reading
        {kNewReading, 1, 0, 1350},  // a digest remembered: looked for by digest, not held
        {kNewReading, 0, 0, 1400},
        {kReset, 0, 0, 1450},
        {kReading, 5, 0, 1500},  // held, its place kept
        {kReading, 5, 1, 1600},
        {kNewReading, 4, 0, 13000},  // the pass drops the held path, then this one is held
        {kReading, 5, 0, 13100},     // the kept place must not reach the new held path
        {kNewReading, 4, 0, 13200},
        {kOperation, 4, 4, 13300},
        {kDigestAlone, 4, 0, 13400},
        {kReading, 3, 2, 13500},
    };
    auto asked = createProcessOperationsManager(1000000, 10000000);
    auto alone = createProcessOperationsManager(1000000, 10000000);
    std::vector<std::optional<Sha1Hash>> digests(std::size(paths));
    std::vector<IProcessOperationsManager::DigestPlace> places(std::size(paths));
    std::vector<bool> answers;
    for (const Step& step : steps) {
        if (step.ask == kReset) {
            asked->reset(1000000, 10000000);
            alone->reset(1000000, 10000000);
            continue;
        }
        const Path& path = paths[step.path];
        const std::int64_t now = step.atMs * 1000000;
        const Sha1Hash digest = pathOperationDigest(path);
        const bool expected = alone->shouldReportDigest(digest, step.operationClass, now);
        bool answer = false;
        switch (step.ask) {
            case kReading:
                answer = asked->shouldReportPath(path, digests[step.path], step.operationClass, now,
                                                 places[step.path]);
                if (digests[step.path]) {
                    EXPECT_EQ(*digests[step.path], digest) << "path " << step.path;
                }
                break;
            case kNewReading: {
                std::optional<Sha1Hash> none;
                IProcessOperationsManager::DigestPlace place;
                answer = asked->shouldReportPath(path, none, step.operationClass, now, place);
                if (none) {
                    EXPECT_EQ(*none, digest) << "path " << step.path;
                }
                break;
            }
            case kOperation:
                answer = ((*asked).*kChecks[step.operationClass])(path, now);
                break;
            default:
                answer = asked->shouldReportDigest(digest, step.operationClass, now);
                break;
        }
        EXPECT_EQ(answer, expected) << "path " << step.path << " at " << step.atMs << " ms";
        answers.push_back(answer);
    }
    EXPECT_EQ(answers, (std::vector<bool>{true,  false, false, false, true, true,  true, false,
                                          false, false, true,  false, true, false, true, true,
                                          true,  true,  true,  false, true, false, true}));
}

TEST(ProcessOperations, AboveAMillionObjectsEverythingIsForgotten) {
    auto manager = createProcessOperationsManager(kOneHourUs, 600000000);
    in_addr address{};
    for (std::uint32_t i = 0; i <= kMaxCachedOperations; ++i) {
        address.s_addr = i;
        manager->shouldReport(utils::IpAddress(address), 1);
    }
    address.s_addr = 0;
    // The call that finds the caches over the bound clears them and reports its own object.
    EXPECT_TRUE(manager->shouldReport(utils::IpAddress(address), 2));
    EXPECT_FALSE(manager->shouldReport(utils::IpAddress(address), 3));
}

}  // namespace
