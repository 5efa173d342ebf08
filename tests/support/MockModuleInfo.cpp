#include "support/MockModuleInfo.h"

MockModuleInfoCache::MockModuleInfoCache() = default;
MockModuleInfoCache::~MockModuleInfoCache() = default;

template class ::testing::NiceMock<MockModuleInfoCache>;
template class ::testing::StrictMock<MockModuleInfoCache>;

MockMetadataCollector::MockMetadataCollector() = default;
MockMetadataCollector::~MockMetadataCollector() = default;

template class ::testing::NiceMock<MockMetadataCollector>;
template class ::testing::StrictMock<MockMetadataCollector>;
