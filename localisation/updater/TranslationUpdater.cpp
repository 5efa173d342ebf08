#include "localisation/updater/TranslationUpdater.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "localisation/Language.h"
#include "localisation/TranslationResources.h"
#include "modules/TranslatorExports.h"
#include "server/IDataAccess.h"

namespace {

// Both stand for "no resource" and are never reported as missing.
constexpr std::int64_t kNoResource = -1;
constexpr std::int64_t kNoResourceLowHalf = 0xFFFFFFFF;
// Room for one record per language value, so that a collection never reallocates.
constexpr std::size_t kRecordsPerId = 6;
constexpr int kLastLanguageValue = 5;

Language processDefaultLanguage() {
    static const Language language = defaultLanguage();
    return language;
}

std::string lookupResourceText(TranslatorExports& exports, std::int64_t id, Language language) {
    if (std::optional<std::string> translated = exports.translateText(id, languageLcid(language))) {
        return std::move(*translated);
    }
    return std::string(resourceText(id, language));
}

da::TranslationResource record(std::int64_t id, Language language, std::string text) {
    return {id, static_cast<std::uint8_t>(language), std::move(text)};
}

}  // namespace

TranslationUpdater::TranslationUpdater(IReporting* reporting, da::IDataAccessFactory* factory,
                                       INorvModulesFramework* framework)
    : reporting_(reporting), factory_(factory), framework_(framework) {
    presentIds_.max_load_factor(1.0f);
    const std::shared_ptr<da::IDataAccess> access = factory_->create();
    if (!access) {
        return;
    }
    std::vector<std::int64_t> ids;
    // A failed read leaves whatever ids came back: those are stored, the rest are asked for.
    access->getPresentTranslationResources(&ids);
    presentIds_.reserve(ids.size());
    presentIds_.insert(ids.begin(), ids.end());
}

void TranslationUpdater::ensureResource(std::int64_t id, const StoreFunction& store) {
    const std::lock_guard lock(mutex_);
    if (presentIds_.contains(id)) {
        return;
    }
    TranslatorExports exports(framework_);
    std::vector<da::TranslationResource> records;
    records.reserve(kRecordsPerId);
    collectResource(exports, id, &records);
    store(records);
    presentIds_.insert(id);
}

void TranslationUpdater::storeTranslations(da::IDataAccess& dataAccess) {
    const std::lock_guard lock(mutex_);
    std::vector<da::TranslationResource> records;
    records.reserve(presentIds_.size() * kRecordsPerId);
    TranslatorExports exports(framework_);
    for (const std::int64_t id : presentIds_) {
        collectResource(exports, id, &records);
    }
    dataAccess.updateTranslations(records);
    dataAccess.updateNotificationsDescriptions();
}

void TranslationUpdater::updateAll() {
    if (const std::shared_ptr<da::IDataAccess> access = factory_->create()) {
        storeTranslations(*access);
    }
}

void TranslationUpdater::updateIfNewLanguage() {
    const std::shared_ptr<da::IDataAccess> access = factory_->create();
    if (!access) {
        return;
    }
    // Whatever it holds, a stored "isTestDatabase" keeps the table as it is.
    std::string testDatabase;
    if (access->getConfigValue("isTestDatabase", &testDatabase)) {
        return;
    }
    if (access->wasNewLanguageAdded()) {
        storeTranslations(*access);
    }
}

void TranslationUpdater::collectResource(TranslatorExports& exports, std::int64_t id,
                                         std::vector<da::TranslationResource>* records) const {
    const Language fallback = processDefaultLanguage();
    std::string defaultText = lookupResourceText(exports, id, fallback);
    if (defaultText.empty() && id != kNoResource && id != kNoResourceLowHalf) {
        logFormatted(reporting_, ReportingLevelError,
                     "TranslationUpdater: resource {} was not found", id);
    }
    records->push_back(record(id, fallback, defaultText));
    for (int value = 0; value <= kLastLanguageValue; ++value) {
        const auto language = static_cast<Language>(value);
        if (language == fallback || !isLanguageAvailable(language)) {
            continue;
        }
        std::string text = lookupResourceText(exports, id, language);
        if (!text.empty()) {
            records->push_back(record(id, language, std::move(text)));
            continue;
        }
        records->push_back(record(id, language, defaultText));
        if (!defaultText.empty()) {
            logFormatted(reporting_, ReportingLevelError,
                         "TranslationUpdater: resource {} translation to {} was not found", id,
                         languageName(language));
        }
    }
}
