#pragma once
// The gmock fake of an events store.

#include <gmock/gmock.h>

#include "ecs_management/events_storage/IRewindableStorage.h"

class MockRewindableStorage : public events_storage::IRewindableStorage {
public:
    MOCK_METHOD(std::uint64_t, append, (const std::vector<std::string>& records), (override));
    MOCK_METHOD(bool, readNextBatch, (std::uint64_t fromKey, const Reader& reader), (override));
    MOCK_METHOD(void, diagnostics, (), (override));
    MOCK_METHOD(void, purgeIfOverLimit, (std::uint64_t limit), (override));
};
