#pragma once
// A GoogleMock fake of the update engine's run steps (version-file fetch, download-context
// reset and disconnect, installed-module listing, backup records). Its constructor and
// destructor are defined in MockUpdateEngineSteps.cpp (library norvs_test_mocks), where its
// NiceMock and StrictMock forms are instantiated once.

#include <cstdint>
#include <vector>

#include <gmock/gmock.h>

#include "update/engine/UpdateEngineSteps.h"

class MockUpdateEngineSteps : public IUpdateEngineSteps {
public:
    MockUpdateEngineSteps();
    ~MockUpdateEngineSteps() override;

    MOCK_METHOD(std::uint32_t, FetchVersionFiles,
                (UPDATER_INSTANCE & instance, bool useServerChoice, int attempts), (override));
    MOCK_METHOD(void, ClearTransferContext, (UPDATER_INSTANCE & instance, bool clearUserAgent),
                (override));
    MOCK_METHOD(void, DisconnectAll, (UPDATER_INSTANCE & instance), (override));
    MOCK_METHOD(std::uint32_t, ListInstalledModules,
                (UPDATER_INSTANCE & instance, const char* versionFile,
                 std::vector<_COMPONENT_INFO>& installed),
                (override));
    MOCK_METHOD(void, RecordModule,
                (UPDATER_INSTANCE & instance, const _COMPONENT_INFO& record, const char* group),
                (override));
};

extern template class ::testing::NiceMock<MockUpdateEngineSteps>;
extern template class ::testing::StrictMock<MockUpdateEngineSteps>;
