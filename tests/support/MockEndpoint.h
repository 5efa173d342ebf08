/*
 * Stands in for the endpoint product in tests, with one mock for machine state and policy
 * listeners and one for the client that takes blacklist, process and file requests. A call is
 * matched against the test's expectations and answered by its actions, or by GoogleMock's default
 * value where none is set. The two mocks are not connected and model no product state: what one
 * call passes in does not change what a later call returns.
 */
#pragma once
// GoogleMock fakes of the endpoint-product interfaces that the agent's components call.
// The mocks' constructors and destructors are defined in MockEndpoint.cpp (library
// norvs_test_mocks), and the NiceMock and StrictMock forms are instantiated there: a mock class
// defined wholly in its header compiled every mocked method in every test unit that made one.

#include <gmock/gmock.h>

#include "endpoint/IEndpointClient.h"
#include "endpoint/IMachineStateManager.h"

class MockMachineStateManager : public IMachineStateManager {
public:
    MockMachineStateManager();
    ~MockMachineStateManager() override;

    MOCK_METHOD(void, setComponentStatus, (std::uint16_t components, bool on), (override));
    MOCK_METHOD(void, updateComponentStatus, (std::uint16_t set, std::uint16_t clear), (override));
    // The listener is not remembered or called back. A test that needs a policy change delivered
    // saves the pointer with an action such as SaveArg<0> and calls it itself.
    MOCK_METHOD(void, addListener, (IPolicyChangeListener * listener), (override));
    MOCK_METHOD(void, removeListener, (IPolicyChangeListener * listener), (override));
    // Without an action this returns the nil uuid, so a test that tells machines apart has to set
    // one.
    MOCK_METHOD(boost::uuids::uuid, getMachineUuid, (), (override));
    MOCK_METHOD(MachineInfo, getMachineInfo, (), (override));
};

// Without these declarations a unit using the wrappers would instantiate them implicitly, and the
// definitions in the source file would save no compiling.
extern template class ::testing::NiceMock<MockMachineStateManager>;
extern template class ::testing::StrictMock<MockMachineStateManager>;

class MockEndpointClient : public IEndpointClient {
public:
    MockEndpointClient();
    ~MockEndpointClient() override;

    using IEndpointClient::killProcess;

    MOCK_METHOD(void, reportHvAgentEnabled, (), (override));
    MOCK_METHOD(void, reportHvAgentDisabled, (), (override));
    MOCK_METHOD(void, disableHvAgentSelfProtection, (), (override));
    MOCK_METHOD(void, enableHvAgentSelfProtection, (), (override));
    // The order of calls goes unchecked unless the expectations stand in an InSequence scope, for
    // example to require unregisterPlugin after registerPlugin.
    MOCK_METHOD(void, registerPlugin, (std::uint32_t pluginId), (override));
    MOCK_METHOD(void, unregisterPlugin, (std::uint32_t pluginId), (override));
    // Does not follow the changeId of the calls below: with no action set, it still answers 0
    // after addFileHashToBlacklist(id, 7).
    MOCK_METHOD(std::int64_t, getLastBlacklistChange, (), (override));
    MOCK_METHOD(void, addFileHashToBlacklist,
                (const UniqueModuleIdentifier& id, std::int64_t changeId), (override));
    MOCK_METHOD(void, removeFileHashFromBlacklist,
                (const UniqueModuleIdentifier& id, std::int64_t changeId), (override));
    MOCK_METHOD(void, addFileHashToBlacklistAndClean,
                (const UniqueModuleIdentifier& id, std::int64_t changeId), (override));
    MOCK_METHOD(void, resetBlacklist, (), (override));
    MOCK_METHOD(void, setAdditionalConfigFlags, (std::uint32_t flags), (override));
    MOCK_METHOD(AdditionalConfigFlags, getAdditionalConfigFlags, (), (override));
    // A mocked method hides inherited methods of the same name; the using-declaration at the top
    // of the class keeps the interface's other forms callable.
    MOCK_METHOD(KillProcessResult, killProcess,
                (std::uint32_t pid, const UniqueModuleIdentifier& id), (override));
    // Two forms share this name, so an expectation needs its argument list:
    // invalidateMetadataCache(_) selects this one and invalidateMetadataCache() the next.
    MOCK_METHOD(void, invalidateMetadataCache, (const UniqueModuleIdentifier& id), (override));
    MOCK_METHOD(void, invalidateMetadataCache, (), (override));
    MOCK_METHOD(std::vector<FidVid>, getFileIds, (const UniqueModuleIdentifier& id), (override));
    // When GoogleMock prints the call it reads path up to a terminating zero, whatever length
    // says, so tests should pass terminated text.
    MOCK_METHOD(void, extractMetadataFromFile, (const char* path, std::size_t length), (override));
    // The mock leaves encoded as the caller set it; SetArgReferee<3> gives it a value.
    MOCK_METHOD(void, openFileWithHash,
                (const UniqueModuleIdentifier& id, const std::string& targetPath,
                 const std::wstring& pathHint, bool& encoded),
                (override));
    MOCK_METHOD(std::vector<UniqueModuleIdentifier>, getFileHashes,
                (const std::vector<std::wstring>& paths), (override));
    MOCK_METHOD(bool, isPathExcluded, (const std::wstring& path), (override));
    MOCK_METHOD(bool, submitFileToSdx,
                (const UniqueModuleIdentifier& id, const std::wstring& commandLine, bool fromRule),
                (override));
    MOCK_METHOD(FileHashType, getFileHashType, (), (override));
};

extern template class ::testing::NiceMock<MockEndpointClient>;
extern template class ::testing::StrictMock<MockEndpointClient>;
