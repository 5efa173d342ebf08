#pragma once
// What the data layer asks of the translation updater: to make sure the texts of one
// translation resource are stored. The updater knows which resource ids the database holds;
// for an id it does not know it collects the resource's texts (the default language first,
// then every other available language) and hands them to `store`, which writes them on a
// connection of its own. Any exception of `store` leaves ensureResource. Header-only, so that
// the data layer can be built before the updater.

#include <cstdint>
#include <functional>
#include <vector>

#include "server/TranslationResource.h"

class ITranslationUpdater {
public:
    virtual ~ITranslationUpdater() = default;
    virtual void ensureResource(
        std::int64_t id,
        const std::function<void(const std::vector<da::TranslationResource>&)>& store) = 0;
};
