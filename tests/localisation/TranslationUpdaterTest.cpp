#include "localisation/updater/TranslationUpdater.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "localisation/Language.h"
#include "localisation/TranslationResources.h"
#include "modules/ModulesFrameworkFixture.h"
#include "support/MockDataAccess.h"
#include "support/MockReporting.h"

namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;

using Records = std::vector<da::TranslationResource>;

constexpr std::int64_t kStartingTask = translationResourceId(0x1, 0x1);
constexpr std::int64_t kEnglishOnly = translationResourceId(0x1, 0x5B0);
constexpr std::int64_t kGap = translationResourceId(0x1, 0x0);

da::TranslationResource text(std::int64_t id, Language language, std::string value) {
    return {id, static_cast<std::uint8_t>(language), std::move(value)};
}

// The four records of an id whose every language reads `value`.
Records sameEverywhere(std::int64_t id, const std::string& value) {
    return {text(id, Language::EN_US, value), text(id, Language::JA_JP, value),
            text(id, Language::UK_UA, value), text(id, Language::ZH_CN, value)};
}

std::vector<std::string> linesContaining(const RecordingReporting& reporting,
                                         const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& line : reporting.messagesAt(ReportingLevelError)) {
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// An updater over a database that holds `present`, with the translator module of the fake
// loader when a test makes the framework with id 18.
class TranslationUpdaterTest : public modules_test::ModulesFrameworkFixture {
protected:
    TranslationUpdater& updater(std::vector<std::int64_t> present = {}) {
        ON_CALL(*factory.access, getPresentTranslationResources(_))
            .WillByDefault(Invoke([present](std::vector<std::int64_t>* ids) {
                ids->insert(ids->end(), present.begin(), present.end());
                return true;
            }));
        updater_.emplace(&reporting, &factory, framework.get());
        return *updater_;
    }

    Records ensure(std::int64_t id) {
        Records stored;
        int calls = 0;
        updater().ensureResource(id, [&](const Records& records) {
            stored = records;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return stored;
    }

    MockDataAccessFactory factory;
    std::optional<TranslationUpdater> updater_;
};

TEST_F(TranslationUpdaterTest, AnIdTheDatabaseHoldsIsNeitherLookedUpNorStored) {
    make({18});
    ASSERT_TRUE(framework->loadModules());
    bool stored = false;
    updater({kStartingTask}).ensureResource(kStartingTask, [&](const Records&) { stored = true; });
    EXPECT_FALSE(stored);
    EXPECT_TRUE(loader.callsStartingWith("18017").empty());
}

TEST_F(TranslationUpdaterTest, TheBuiltInTablesGiveEveryLanguageItsOwnTextDefaultFirst) {
    const Records records = ensure(kStartingTask);
    ASSERT_EQ(records.size(), 4u);
    const Language order[] = {Language::EN_US, Language::JA_JP, Language::UK_UA, Language::ZH_CN};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].language, static_cast<std::uint8_t>(order[i]));
        EXPECT_EQ(records[i].text, resourceText(kStartingTask, order[i]));
    }
    EXPECT_EQ(records[0].text, "Starting task");
    EXPECT_TRUE(reporting.messagesAt(ReportingLevelError).empty());
}

TEST_F(TranslationUpdaterTest, AMissingTranslationIsStoredAsTheDefaultTextAndReported) {
    const Records records = ensure(kEnglishOnly);
    const std::string english(resourceText(kEnglishOnly, Language::EN_US));
    ASSERT_FALSE(english.empty());
    EXPECT_EQ(records, sameEverywhere(kEnglishOnly, english));
    const std::string id = std::to_string(kEnglishOnly);
    EXPECT_EQ(linesContaining(reporting, "was not found"),
              (std::vector<std::string>{
                  "TranslationUpdater: resource " + id + " translation to JA_JP was not found",
                  "TranslationUpdater: resource " + id + " translation to UK_UA was not found",
                  "TranslationUpdater: resource " + id + " translation to ZH_CN was not found"}));
}

TEST_F(TranslationUpdaterTest, AnIdKnownNowhereIsStoredEmptyAndReportedOnce) {
    EXPECT_EQ(ensure(kGap), sameEverywhere(kGap, ""));
    EXPECT_EQ(linesContaining(reporting, "was not found"),
              (std::vector<std::string>{"TranslationUpdater: resource " + std::to_string(kGap) +
                                        " was not found"}));
}

TEST_F(TranslationUpdaterTest, TheIdsOfNoResourceAreStoredEmptyWithoutAWord) {
    for (const std::int64_t id : {std::int64_t{-1}, std::int64_t{0xFFFFFFFF}}) {
        EXPECT_EQ(ensure(id), sameEverywhere(id, ""));
    }
    EXPECT_TRUE(reporting.messagesAt(ReportingLevelError).empty());
}

TEST_F(TranslationUpdaterTest, TheTranslatorModulesTextWinsEvenWhenEmpty) {
    make({18});
    ASSERT_TRUE(framework->loadModules());
    loader.services[18].translation = u"\u00dcbersetzt";
    EXPECT_EQ(ensure(kStartingTask), sameEverywhere(kStartingTask,
                                                    "\xc3\x9c"
                                                    "bersetzt"));
    EXPECT_EQ(loader.callsStartingWith("18017").front(),
              "18017 18 " + std::to_string(kStartingTask) + " 1033 1");

    // An empty answer is a text: nothing falls back to the tables.
    loader.services[18].translation.clear();
    const std::int64_t other = translationResourceId(0x1, 0x2);
    Records stored;
    updater_->ensureResource(other, [&](const Records& records) { stored = records; });
    EXPECT_EQ(stored, sameEverywhere(other, ""));
    EXPECT_EQ(linesContaining(reporting, "was not found").size(), 1u);

    // A refusal (3000 or more) does.
    loader.services[18].translateAnswer = 3000;
    const std::int64_t third = translationResourceId(0x1, 0x3);
    updater_->ensureResource(third, [&](const Records& records) { stored = records; });
    EXPECT_EQ(stored.front().text, resourceText(third, Language::EN_US));
}

TEST_F(TranslationUpdaterTest, AFailedStoreLeavesTheIdToBeAskedForAgain) {
    TranslationUpdater& translations = updater();
    EXPECT_THROW(translations.ensureResource(
                     kStartingTask, [](const Records&) { throw std::runtime_error("lock wait"); }),
                 std::runtime_error);
    EXPECT_THROW(translations.ensureResource(kStartingTask, {}), std::bad_function_call);
    int stores = 0;
    const auto count = [&](const Records&) { ++stores; };
    translations.ensureResource(kStartingTask, count);
    translations.ensureResource(kStartingTask, count);
    EXPECT_EQ(stores, 1);
}

TEST_F(TranslationUpdaterTest, ConcurrentFirstRequestsStoreAnIdOnce) {
    TranslationUpdater& translations = updater();
    std::atomic<int> stores{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            translations.ensureResource(kStartingTask, [&](const Records&) {
                ++stores;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            });
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(stores.load(), 1);
}

TEST_F(TranslationUpdaterTest, ATestDatabaseIsNeverRewrittenWhateverItsFlagHolds) {
    TranslationUpdater& translations = updater({kStartingTask});
    EXPECT_CALL(*factory.access, getConfigValue("isTestDatabase", _))
        .WillOnce(Invoke([](const std::string&, std::string* value) {
            *value = "0";
            return true;
        }));
    EXPECT_CALL(*factory.access, wasNewLanguageAdded()).Times(0);
    EXPECT_CALL(*factory.access, updateTranslations(_)).Times(0);
    translations.updateIfNewLanguage();
}

TEST_F(TranslationUpdaterTest, ANewLanguageRewritesEveryKnownIdInOneCall) {
    TranslationUpdater& translations = updater({kStartingTask, kGap});
    ON_CALL(*factory.access, getConfigValue(_, _)).WillByDefault(Return(false));
    EXPECT_CALL(*factory.access, wasNewLanguageAdded()).WillOnce(Return(true));
    Records written;
    EXPECT_CALL(*factory.access, updateTranslations(_))
        .WillOnce(Invoke([&](const Records& records) {
            written = records;
            return true;
        }));
    EXPECT_CALL(*factory.access, updateNotificationsDescriptions()).WillOnce(Return(true));
    translations.updateIfNewLanguage();
    ASSERT_EQ(written.size(), 8u);
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < written.size(); i += 4) {
        ids.push_back(written[i].resourceId);
        EXPECT_EQ(written[i].language, static_cast<std::uint8_t>(Language::EN_US));
    }
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre(kStartingTask, kGap));
}

// Over the whole catalogue, only the two English-only ids lack a translation.
TEST_F(TranslationUpdaterTest, OnlyTheEnglishOnlyIdsLackATranslation) {
    const TranslationResourceTable english = builtInResourceTable(Language::EN_US);
    TranslationUpdater& translations = updater();
    std::size_t records = 0;
    for (std::size_t i = 0; i < english.size; ++i) {
        translations.ensureResource(english.rows[i].id,
                                    [&](const Records& stored) { records += stored.size(); });
    }
    EXPECT_EQ(records, 4 * english.size);
    const std::vector<std::string> missing = linesContaining(reporting, "translation to");
    EXPECT_EQ(missing.size(), 6u) << testing::PrintToString(missing);
    for (const std::string& line : missing) {
        EXPECT_TRUE(line.find(std::to_string(kEnglishOnly)) != std::string::npos ||
                    line.find(std::to_string(translationResourceId(0x1, 0x1512))) !=
                        std::string::npos)
            << line;
    }
}

}  // namespace
