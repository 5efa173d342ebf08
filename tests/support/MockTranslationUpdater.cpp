#include "support/MockTranslationUpdater.h"

MockTranslationUpdater::MockTranslationUpdater() = default;
MockTranslationUpdater::~MockTranslationUpdater() = default;

template class ::testing::NiceMock<MockTranslationUpdater>;
template class ::testing::StrictMock<MockTranslationUpdater>;
