#pragma once
// A GoogleMock fake of the translation updater as the data layer sees it. Its constructor and
// destructor are defined in MockTranslationUpdater.cpp (library norvs_test_mocks), and its
// NiceMock and StrictMock forms are instantiated there.

#include <cstdint>
#include <functional>
#include <vector>

#include <gmock/gmock.h>

#include "localisation/ITranslationUpdater.h"

class MockTranslationUpdater : public ITranslationUpdater {
public:
    MockTranslationUpdater();
    ~MockTranslationUpdater() override;

    MOCK_METHOD(void, ensureResource,
                (std::int64_t id,
                 (const std::function<void(const std::vector<da::TranslationResource>&)>& store)),
                (override));
};

extern template class ::testing::NiceMock<MockTranslationUpdater>;
extern template class ::testing::StrictMock<MockTranslationUpdater>;
