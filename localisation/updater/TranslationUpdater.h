#pragma once
// Keeps the server database's table of translation resources in step with the texts built into
// the program. It remembers which resource ids the database holds (read once at construction;
// the set only grows), writes the texts of a new id the first time the data layer asks for it,
// and rewrites the texts of every known id when asked to. Each id yields one record per language
// with built-in texts, the default language first: the loaded translator module's text when it
// has one (an empty answer counts), else the built-in table's, else the default language's.
//
// Thread safety: every operation after construction holds the updater's mutex for its whole
// run, the calls into the translator module and the data layer included, so a full rewrite and
// a single-id insert never interleave and concurrent first requests store an id once. The
// constructor runs before the updater is shared. The reporting sink, the factory and the
// framework are borrowed and must outlive the updater; the framework may be null (no module).

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "localisation/ITranslationUpdater.h"

class IReporting;
class INorvModulesFramework;
class TranslatorExports;
namespace da {
class IDataAccess;
class IDataAccessFactory;
}  // namespace da

class TranslationUpdater final : public ITranslationUpdater {
public:
    using StoreFunction = std::function<void(const std::vector<da::TranslationResource>&)>;

    TranslationUpdater(IReporting* reporting, da::IDataAccessFactory* factory,
                       INorvModulesFramework* framework);

    // Stores the records of an id the database does not hold yet through `store`, and only
    // then remembers the id: an exception of `store` (or an empty `store`, which throws
    // std::bad_function_call) leaves the id unknown, so the next request tries again.
    void ensureResource(std::int64_t id, const StoreFunction& store) override;
    // Rewrites the texts of every known id in one updateTranslations, then the notification
    // descriptions; neither result is looked at.
    void storeTranslations(da::IDataAccess& dataAccess);
    // storeTranslations on a data access of the factory.
    void updateAll();
    // storeTranslations when the database is no test database ("isTestDatabase" not stored)
    // and a language was added since its table was filled.
    void updateIfNewLanguage();

private:
    void collectResource(TranslatorExports& exports, std::int64_t id,
                         std::vector<da::TranslationResource>* records) const;

    std::mutex mutex_;
    std::unordered_set<std::int64_t> presentIds_;
    IReporting* reporting_;
    da::IDataAccessFactory* factory_;
    INorvModulesFramework* framework_;
};
