// A full rewrite of the translation resources: TranslationUpdater::storeTranslations over every
// English id (2,889 ids, four records each) with no translator module, as a server without one
// runs it, beside the same number of bare resourceText lookups of the table in the same binary.
// The data layer is a stand-in that only counts what it is handed, so the figure is the
// updater's own collection: the lookups plus one string copy per record.
// Measured on the 15-core development machine under load (bench preset, one pinned core, means
// of 3): a full rewrite of 11,556 records 2.19 ms (5.3 M records/s), the bare lookups 0.71 ms:
// the copies into the records and the translator check per lookup cost twice the lookups.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "localisation/TranslationResources.h"
#include "localisation/updater/TranslationUpdater.h"
#include "server/dataaccess/DataAccessBase.h"

namespace {

// Holds every English id and swallows what the updater writes.
class CountingTranslationsAccess final : public da::DataAccessBase {
public:
    bool getPresentTranslationResources(std::vector<std::int64_t>* ids) override {
        const TranslationResourceTable english = builtInResourceTable(Language::EN_US);
        for (std::size_t i = 0; i < english.size; ++i) {
            ids->push_back(english.rows[i].id);
        }
        return true;
    }
    bool updateTranslations(const std::vector<da::TranslationResource>& resources) override {
        records = resources.size();
        return true;
    }
    bool updateNotificationsDescriptions() override { return true; }

    std::size_t records = 0;
};

class CountingTranslationsFactory final : public da::IDataAccessFactory {
public:
    std::shared_ptr<CountingTranslationsAccess> access =
        std::make_shared<CountingTranslationsAccess>();

protected:
    std::shared_ptr<da::IDataAccess> create(int) override { return access; }
};

void TranslationUpdaterStoreAll(benchmark::State& state) {
    DummyIReporting reporting;
    CountingTranslationsFactory factory;
    TranslationUpdater updater(&reporting, &factory, nullptr);
    for (auto _ : state) {
        updater.storeTranslations(*factory.access);
    }
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * factory.access->records));
}
BENCHMARK(TranslationUpdaterStoreAll)->Unit(benchmark::kMicrosecond);

void TranslationUpdaterBareLookups(benchmark::State& state) {
    const TranslationResourceTable english = builtInResourceTable(Language::EN_US);
    const Language languages[] = {Language::EN_US, Language::JA_JP, Language::UK_UA,
                                  Language::ZH_CN};
    for (auto _ : state) {
        for (std::size_t i = 0; i < english.size; ++i) {
            for (const Language language : languages) {
                benchmark::DoNotOptimize(resourceText(english.rows[i].id, language));
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * english.size * 4));
}
BENCHMARK(TranslationUpdaterBareLookups)->Unit(benchmark::kMicrosecond);

}  // namespace
