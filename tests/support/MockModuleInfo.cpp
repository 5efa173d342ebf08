#include "support/MockModuleInfo.h"
#include "support/MockModuleInfoStorage.h"

MockModuleInfoCache::MockModuleInfoCache() = default;
MockModuleInfoCache::~MockModuleInfoCache() = default;

template class ::testing::NiceMock<MockModuleInfoCache>;
template class ::testing::StrictMock<MockModuleInfoCache>;

MockMetadataCollector::MockMetadataCollector() = default;
MockMetadataCollector::~MockMetadataCollector() = default;

template class ::testing::NiceMock<MockMetadataCollector>;
template class ::testing::StrictMock<MockMetadataCollector>;

// The module store's fake lives here rather than in a file of its own: this unit already parses
// GoogleMock and the module-information headers (1.4 user CPU-s more here, against 5.3 alone).
MockModuleInfoStorage::MockModuleInfoStorage() = default;
MockModuleInfoStorage::~MockModuleInfoStorage() = default;

template class ::testing::NiceMock<MockModuleInfoStorage>;
template class ::testing::StrictMock<MockModuleInfoStorage>;
